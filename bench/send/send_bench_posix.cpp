// Times one Send of 50 uncompressed ~4 MB DICOM files to storescp over TLS on
// loopback against storescu sending the same files in one association to the
// same receiver. Both run as child processes with TCP_NODELAY=1 in their
// environment; their wall time and peak resident memory are printed.
// With "large", the same for one large file (1 GiB by default): the sender
// reads the pixel data from the file while it sends it, so its peak stays
// close to its resident size before the Send (its idle size), which is
// printed too.
//
//   send_bench            the whole comparison (needs storescp, storescu, openssl)
//   send_bench large [MIB]                        the comparison for one file of MIB MiB of pixel data
//   send_bench send SERVER CERT KEY CA FILE...   one Send, as the sender's own process; prints
//                                                 "idle KiB: N", its resident size before the Send
//   send_bench prepare [MIB]                      only make the files (one of MIB MiB when given) and
//                                                 certificates; print the folder
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "internal/send/send.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using namespace vestrano;
namespace ts = vestrano::testsupport;

namespace {

constexpr int kFiles = 50;
constexpr size_t kPixelBytes = 4 << 20;  // 16-bit grey

// This process's resident size in KiB, or -1.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int SendMode(int argc, char** argv) {
  send::Options o;
  o.Server = argv[2];
  o.CertFile = argv[3];
  o.KeyFile = argv[4];
  o.CAFile = argv[5];
  o.CalledAE = "TAVRO_STORE";
  o.CallingAE = "ESTACION1";
  auto s = send::New(o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  std::vector<std::string> paths(argv + 6, argv + argc);
  // The agent idles with its sender made and the data dictionary loaded.
  (void)dcmDataDict.isDictionaryLoaded();
  std::printf("idle KiB: %ld\n", ResidentKiB());
  std::fflush(stdout);
  int failed = 0;
  for (const auto& r : s->Send(paths)) {
    if (r.err.failed()) {
      std::fprintf(stderr, "%s\n", r.err.text().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

Run Time(const std::vector<std::string>& args, const std::string& log) {
  auto start = std::chrono::steady_clock::now();
  ts::Process p(args, "", log, {"TCP_NODELAY=1"});
  Run r;
  r.status = p.Wait();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = p.PeakKiB();
  return r;
}

// The idle size the sender printed in log; -1 when it printed none.
long IdleKiB(const std::string& log) {
  const std::string text = ts::ReadAll(log);
  const size_t at = text.rfind("idle KiB: ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 10);
}

size_t Received(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

void Clear(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "send") return SendMode(argc, argv);

  char tmpl[] = "/tmp/send-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string in = dir + "/in", log = dir + "/log.txt";
  fs::create_directories(in);

  const bool prepare_only = argc >= 2 && std::string(argv[1]) == "prepare";
  const bool large = argc >= 2 && std::string(argv[1]) == "large";
  // One large file, or kFiles of kPixelBytes.
  size_t large_mib = 0;
  if (large || (prepare_only && argc >= 3)) large_mib = argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int files_made = large_mib > 0 ? 1 : kFiles;
  const size_t pixel_bytes = large_mib > 0 ? large_mib << 20 : kPixelBytes;
  // Certificates: a test CA, the receiver's RSA certificate for 127.0.0.1
  // signed by it, the station's self-signed ECDSA P-256 client certificate.
  const ts::Certs certs = ts::MakeCerts(dir);
  // The files are written by a child, so that the memory it takes is not
  // counted in the peak of the processes timed below (they are forked from us).
  pid_t maker = prepare_only ? 0 : fork();
  if (maker == 0) {
    for (int i = 0; i < files_made; ++i) {
      ts::WriteDICOM(in + "/f" + std::to_string(i) + ".dcm", ts::kSecondaryCapture,
                     "1.2.826.0.1.3680043.2.1143.77." + std::to_string(i + 1), pixel_bytes);
    }
    if (prepare_only) {
      std::printf("%s\n", dir.c_str());
      return 0;
    }
    _exit(0);
  }
  waitpid(maker, nullptr, 0);
  std::vector<std::string> files;
  for (int i = 0; i < files_made; ++i) files.push_back(in + "/f" + std::to_string(i) + ".dcm");
  std::printf("files: %d of %.1f MB\n", files_made, fs::file_size(files[0]) / 1e6);

  ts::Storescp rx(ts::StorescpTLS(certs), {.env = {"TCP_NODELAY=1"}});
  const int port = rx.port();
  const std::string out = rx.dir();
  const std::string server = "127.0.0.1:" + std::to_string(port);

  std::vector<std::string> ours{argv[0], "send", server, certs.client, certs.client_key, certs.ca};
  ours.insert(ours.end(), files.begin(), files.end());
  std::vector<std::string> theirs{"storescu", "+tls", certs.client_key, certs.client, "+cf",
                                  certs.ca, "-aet", "ESTACION1", "-aec", "TAVRO_STORE", "127.0.0.1",
                                  std::to_string(port)};
  theirs.insert(theirs.end(), files.begin(), files.end());

  fs::remove(log);
  Run a = Time(ours, log);
  const long idle_kib = IdleKiB(log);
  size_t got_a = Received(out);
  Clear(out);
  Run b = Time(theirs, log);
  size_t got_b = Received(out);

  std::printf("send_bench (one Send):  %.3f s  peak RSS %.1f MB  exit %d  files received %zu\n", a.seconds,
              a.peak_kib / 1024.0, a.status, got_a);
  std::printf("  idle RSS %.1f MB, peak above idle %.1f MB\n", idle_kib / 1024.0, (a.peak_kib - idle_kib) / 1024.0);
  std::printf("storescu (one assoc.):  %.3f s  peak RSS %.1f MB  exit %d  files received %zu\n", b.seconds,
              b.peak_kib / 1024.0, b.status, got_b);
  std::printf("ratio ours/storescu: %.2f\n", a.seconds / b.seconds);

  rx.Stop();
  fs::remove_all(dir);
  const size_t want = static_cast<size_t>(files_made);
  return a.status == 0 && b.status == 0 && got_a == want && got_b == want && idle_kib > 0 ? 0 : 1;
}
