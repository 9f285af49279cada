// What the tests of several components share that needs no DICOM or image
// library: temporary folders and whole-file reads, little-endian bytes, test
// certificates made with the openssl tool, free loopback ports and child
// processes (also run to their end with their standard streams captured).
// support.h adds the made-up captures, DICOM files and DCMTK's storescp. No
// GoogleTest here: helpers that cannot go on throw std::runtime_error, which
// fails the test that called them.
//
// Files and bytes work everywhere; certificates, ports, processes, the
// file size limit and the short paths are POSIX only.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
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

// ---- paths too long for DCMTK (POSIX) ----

// A test run under short_paths_shim.c, a library preloaded so that DCMTK's
// own opens of a path of 260 bytes or more fail (ENOENT, "No such file or
// directory") as a plain path that long fails on Windows without long-path
// support, while sys still opens it. Only tests that ask for it run so.
//
// Whether this process runs with the shim preloaded.
bool UnderShortPaths();
// Runs this test program again with the shim preloaded, only the tests that
// gtest_filter names; their outcome.
Outcome RunUnderShortPaths(const std::string& gtest_filter);
// A folder name under `under` long enough that any file in it has a path of
// more than 260 bytes (not made).
std::string LongPathDir(const std::string& under);

// ---- a disk that fills up (POSIX) ----

// While it lives, files this process writes cannot grow past bytes: a write
// across the limit is cut short, the next one refused (SIGXFSZ is ignored),
// as a full disk answers.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uintmax_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uintmax_t old_cur_ = 0;
};

}  // namespace vestrano::testsupport
