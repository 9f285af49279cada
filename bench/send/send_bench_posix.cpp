// Times one Send of 50 uncompressed ~4 MB DICOM files to storescp over TLS on
// loopback against storescu sending the same files in one association to the
// same receiver. Both run as child processes with TCP_NODELAY=1 in their
// environment; their wall time and peak resident memory are printed.
//
//   send_bench            the whole comparison (needs storescp, storescu, openssl)
//   send_bench send SERVER CERT KEY CA FILE...   one Send, as the sender's own process
//   send_bench prepare                            only make the files and certificates; print the folder
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/send/send.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using namespace vestrano;
namespace ts = vestrano::testsupport;

namespace {

constexpr int kFiles = 50;
constexpr size_t kPixelBytes = 4 << 20;  // 16-bit grey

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

  const bool prepare_only = argc == 2 && std::string(argv[1]) == "prepare";
  // Certificates: a test CA, the receiver's RSA certificate for 127.0.0.1
  // signed by it, the station's self-signed ECDSA P-256 client certificate.
  const ts::Certs certs = ts::MakeCerts(dir);
  // The files are written by a child, so that the memory it takes is not
  // counted in the peak of the processes timed below (they are forked from us).
  pid_t maker = prepare_only ? 0 : fork();
  if (maker == 0) {
    for (int i = 0; i < kFiles; ++i) {
      ts::WriteDICOM(in + "/f" + std::to_string(i) + ".dcm", ts::kSecondaryCapture,
                     "1.2.826.0.1.3680043.2.1143.77." + std::to_string(i + 1), kPixelBytes);
    }
    if (prepare_only) {
      std::printf("%s\n", dir.c_str());
      return 0;
    }
    _exit(0);
  }
  waitpid(maker, nullptr, 0);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(in + "/f" + std::to_string(i) + ".dcm");
  std::printf("files: %d of %.1f MB\n", kFiles, fs::file_size(files[0]) / 1e6);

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

  Run a = Time(ours, log);
  size_t got_a = Received(out);
  Clear(out);
  Run b = Time(theirs, log);
  size_t got_b = Received(out);

  std::printf("send_bench (one Send):  %.3f s  peak RSS %.1f MB  exit %d  files received %zu\n", a.seconds,
              a.peak_kib / 1024.0, a.status, got_a);
  std::printf("storescu (one assoc.):  %.3f s  peak RSS %.1f MB  exit %d  files received %zu\n", b.seconds,
              b.peak_kib / 1024.0, b.status, got_b);
  std::printf("ratio ours/storescu: %.2f\n", a.seconds / b.seconds);

  rx.Stop();
  fs::remove_all(dir);
  return a.status == 0 && b.status == 0 && got_a == kFiles && got_b == kFiles ? 0 : 1;
}
