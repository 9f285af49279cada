// What the tests of several components share: temporary folders, made-up
// JPEG/BMP captures and DICOM files, test certificates made with the openssl
// tool, free loopback ports, child processes (also run to their end with
// their standard streams captured) and DCMTK's storescp as a receiver. No GoogleTest here: helpers that cannot go on throw
// std::runtime_error, which fails the test that called them.
//
// Files, images and DICOM work everywhere; certificates, ports, processes and
// storescp are POSIX only.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestrano::testsupport {

// ---- files ----

// A new empty folder under the system's temporary folder, removed with all
// it holds when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vestrano-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to Join(name), replacing it, and makes the folders it
  // names; returns that path.
  std::string Write(const std::string& name, std::string_view bytes) const;

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Writes bytes to path, replacing it and making the folders above it; false
// on any failure.
bool WriteBytes(const std::string& path, std::string_view bytes);

// ---- little-endian bytes ----

inline void PutLE16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void PutLE32(std::string& s, uint32_t v) {
  PutLE16(s, v & 0xFFFF);
  PutLE16(s, v >> 16);
}
inline std::string LE16(uint32_t v) {
  std::string s;
  PutLE16(s, v);
  return s;
}
inline std::string LE32(uint32_t v) {
  std::string s;
  PutLE32(s, v);
  return s;
}

// ---- images ----

struct JpegOptions {
  bool progressive = false;
  bool arithmetic = false;
  int quality = 95;
};
// A JPEG of pixels: width * height * components samples (grey, RGB or CMYK).
std::string Jpeg(uint32_t width, uint32_t height, int components, const std::vector<uint8_t>& pixels,
                 JpegOptions o = {});

// width * height pixels of components samples, each given by f(x, y, component).
template <typename F>
std::vector<uint8_t> Fill(uint32_t width, uint32_t height, int components, F f) {
  std::vector<uint8_t> v;
  v.reserve(size_t{width} * height * components);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) v.push_back(static_cast<uint8_t>(f(x, y, c)));
  return v;
}

// A BMP file built field by field.
struct BmpSpec {
  int32_t width = 1;
  int32_t height = 1;  // negative: rows stored top-down
  uint16_t bpp = 24;
  uint32_t info_len = 40;
  uint32_t compression = 0;
  uint16_t planes = 1;
  uint32_t image_size = 0;  // the header's pixel byte count, as written
  std::string palette;      // B, G, R, reserved per entry, before the pixels
  uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};  // R, G, B, A
  int32_t offset_delta = 0;  // added to the pixel data offset
};
// stored_rows are the pixel rows in file order, unpadded; each is padded to 4 bytes.
std::string Bmp(const BmpSpec& s, const std::vector<std::string>& stored_rows);

// Made-up captures whose pattern (stripes over a gradient) depends on seed,
// so that two seeds give two contents and the same arguments the same bytes.
// A baseline JPEG, colour (3 components) or grey (1).
std::string MakeJPEG(int width, int height, int seed, bool colour = true, int quality = 90);
// An uncompressed 24-bit bottom-up BMP.
std::string MakeBMP(int width, int height, int seed);

// ---- DICOM ----

inline constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
inline constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// Writes a DICOM file (Explicit VR Little Endian, Latin-1 patient name) with
// 16-bit grey pixel data of at least pixel_bytes bytes; empty UIDs are
// written empty.
void WriteDICOM(const std::string& path, const std::string& sop_class, const std::string& sop_instance,
                size_t pixel_bytes = 4096);

// The data set of a DICOM file, or of raw data set bytes in the given
// transfer syntax, re-encoded the same canonical way for comparison; a text
// naming the failure when it does not read.
std::string CanonicalFile(const std::string& path);
std::string CanonicalBytes(const std::string& bytes, const std::string& transfer_syntax);

// ---- certificates (POSIX) ----

struct Certs {
  std::string ca, ca_key;          // the receiver's CA
  std::string other_ca;            // a CA that signed nothing we meet
  std::string server, server_key;  // RSA, for 127.0.0.1 and localhost, signed by ca
  std::string misnamed;            // for otro.example only, signed by ca (key: server_key)
  std::string client, client_key;  // the station: ECDSA P-256, self-signed, clientAuth
  std::string stranger;            // another station's certificate
  std::string stranger_key;
};
// Makes the certificates in dir (which exists) with the openssl tool.
Certs MakeCerts(const std::string& dir);
// MakeCerts once per process, in a folder removed at exit.
const Certs& TestCerts();
// storescp's arguments for TLS with c's server identity, requiring c's client.
std::vector<std::string> StorescpTLS(const Certs& c);

// ---- loopback ports (POSIX) ----

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);
// Whether a socket can be bound to [::1].
bool HasIPv6Loopback();
// A socket listening on 127.0.0.1 (or [::1]) at a port of the system's
// choice, written to *port; -1 on failure.
int ListenLoopback(bool ipv6, int backlog, int* port);

// ---- processes (POSIX) ----

using Clock = std::chrono::steady_clock;

// Polls cond every interval until it holds or timeout passes; its last answer.
bool WaitFor(const std::function<bool()>& cond, Clock::duration timeout,
             Clock::duration interval = std::chrono::milliseconds(20));

// A child process, in its own process group, with default signal handling,
// standard input from /dev/null and both output streams appended to one
// file; env entries ("NAME=value") are added to the environment, cwd empty
// stays in the current folder. Killed (SIGKILL) and reaped on destruction
// when still running.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output,
          const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits until the process ends; its exit code, 128 + the signal that ended
  // it, or -1 when it still runs after timeout.
  int Wait(Clock::duration timeout);
  // Waits as long as the process runs (no polling); as Wait(timeout).
  int Wait();
  bool Running();
  // The most memory it held resident, in KiB, once it has ended.
  long PeakKiB() const { return peak_kib_; }
  std::string Output() const { return ReadAll(output_); }

 private:
  int ExitCode() const;

  int pid_ = -1;
  int status_ = -1;
  long peak_kib_ = 0;
  std::string output_;
};

// ---- a program run to its end (POSIX) ----

struct RunOptions {
  std::string input;  // written to standard input, which is then closed
  // "NAME=value" entries set in the child's environment, in place of the
  // inherited values of those names; of a name given twice, the last.
  std::vector<std::string> env;
  // Inherited variables whose names begin with one of these are left out.
  std::vector<std::string> unset;
  // Longer than this, the program is killed and Run throws.
  Clock::duration timeout = std::chrono::seconds(60);
  // When set, standard input stays open after the input, and signal is sent
  // once standard output ends with this text.
  std::string signal_after;
  int signal = SIGINT;
};

struct Outcome {
  std::string out, err;
  int code = -1;  // the exit code, or 128 + the signal that ended the program
};

// Runs argv (argv[0] found as the shell finds it) with the test's own
// environment changed as o says, default signal handling and its standard
// streams connected to the test, and waits until it ends and both its output
// streams are closed. SIGPIPE is ignored in the test from then on, so that a
// program that ends before reading its input does not end the test.
Outcome Run(const std::vector<std::string>& argv, const RunOptions& o = {});

// ---- DCMTK's storescp (POSIX) ----

struct StorescpOptions {
  int port = 0;                  // 0: a free port
  bool start = true;             // start at once
  bool verbose = false;          // -v: its log then shows every store (see Stores)
  std::vector<std::string> env;  // added to its environment, e.g. "TCP_NODELAY=1"
};

// storescp on 127.0.0.1, storing what it receives into dir(); args come
// before the output folder and the port (e.g. StorescpTLS(TestCerts())).
// Start waits until the port accepts connections; Stop ends it (SIGTERM,
// then SIGKILL) and it may be started again on the same port. Stopped on
// destruction.
class Storescp {
 public:
  explicit Storescp(std::vector<std::string> args, StorescpOptions o = {});
  ~Storescp();
  Storescp(const Storescp&) = delete;
  Storescp& operator=(const Storescp&) = delete;

  void Start();
  void Stop();
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return out_; }
  std::vector<std::string> Files() const;
  // Store requests received over every start; needs verbose.
  int Stores() const;
  std::string Log() const { return ReadAll(log_); }

 private:
  std::vector<std::string> args_;
  StorescpOptions opts_;
  TempDir work_;
  std::string out_, log_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace vestrano::testsupport
