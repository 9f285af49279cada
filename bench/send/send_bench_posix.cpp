// Times one Send of 50 uncompressed ~4 MB DICOM files to storescp over TLS on
// loopback against storescu sending the same files in one association to the
// same receiver. Both run as child processes with TCP_NODELAY=1 in their
// environment; their wall time and peak resident memory are printed.
//
//   send_bench            the whole comparison (needs storescp, storescu, openssl)
//   send_bench send SERVER CERT KEY CA FILE...   one Send, as the sender's own process
//   send_bench prepare                            only make the files and certificates; print the folder
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "internal/send/send.h"

namespace fs = std::filesystem;
using namespace vestrano;

namespace {

constexpr int kFiles = 50;
constexpr int kRows = 1024, kColumns = 2048;  // 16-bit: 4 MiB of pixel data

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

void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void WriteFile(const std::string& path, int n) {
  DcmFileFormat ff;
  DcmDataset* ds = ff.getDataset();
  std::string uid = "1.2.826.0.1.3680043.2.1143.77." + std::to_string(n + 1);
  ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
  ds->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
  ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.77");
  ds->putAndInsertString(DCM_PatientName, "Bench^Send");
  ds->putAndInsertUint16(DCM_Rows, kRows);
  ds->putAndInsertUint16(DCM_Columns, kColumns);
  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  ds->putAndInsertUint16(DCM_BitsAllocated, 16);
  ds->putAndInsertUint16(DCM_BitsStored, 16);
  ds->putAndInsertUint16(DCM_HighBit, 15);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint16> px(static_cast<size_t>(kRows) * kColumns);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<Uint16>((i * 7 + static_cast<size_t>(n)) & 0xFFF);
  ds->putAndInsertUint16Array(DCM_PixelData, px.data(), static_cast<unsigned long>(px.size()));
  if (ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("TCP_NODELAY", "1", 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

struct Run_ {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

Run_ Time(const std::vector<std::string>& args, const std::string& log) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = Spawn(args, log);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run_ r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  const std::string in = dir + "/in", out = dir + "/out", log = dir + "/log.txt";
  fs::create_directories(in);
  fs::create_directories(out);

  const bool prepare_only = argc == 2 && std::string(argv[1]) == "prepare";
  pid_t maker = prepare_only ? 0 : fork();
  if (maker == 0) {
  // Certificates: a CA, the receiver's RSA certificate for 127.0.0.1, the
  // station's self-signed ECDSA P-256 client certificate.
  Run("openssl ecparam -name prime256v1 -genkey -noout -out " + dir + "/ca.key");
  Run("openssl req -x509 -new -key " + dir + "/ca.key -subj /CN=Bench-CA -days 2 -out " + dir +
      "/ca.crt -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  Run("openssl genrsa -out " + dir + "/server.key 2048");
  Run("openssl req -new -key " + dir + "/server.key -subj /CN=receptor -out " + dir + "/server.csr");
  Run("sh -c 'echo subjectAltName=IP:127.0.0.1 > " + dir + "/ext.cnf'");
  Run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.crt -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -out " + dir + "/server.crt -extfile " + dir + "/ext.cnf");
  Run("openssl ecparam -name prime256v1 -genkey -noout -out " + dir + "/client.key");
  Run("openssl req -x509 -new -key " + dir + "/client.key -subj /CN=station -days 2 -out " + dir +
      "/client.crt -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=clientAuth");

  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(in + "/f" + std::to_string(i) + ".dcm");
    WriteFile(files.back(), i);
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

  int port = FreePort();
  pid_t rx = Spawn({"storescp", "+tls", dir + "/server.key", dir + "/server.crt", "+cf", dir + "/client.crt",
                    "-od", out, std::to_string(port)},
                   log);
  usleep(300000);
  const std::string server = "127.0.0.1:" + std::to_string(port);

  std::vector<std::string> ours{argv[0], "send", server, dir + "/client.crt", dir + "/client.key", dir + "/ca.crt"};
  ours.insert(ours.end(), files.begin(), files.end());
  std::vector<std::string> theirs{"storescu", "+tls", dir + "/client.key", dir + "/client.crt", "+cf",
                                  dir + "/ca.crt", "-aet", "ESTACION1", "-aec", "TAVRO_STORE", "127.0.0.1",
                                  std::to_string(port)};
  theirs.insert(theirs.end(), files.begin(), files.end());

  Run_ a = Time(ours, log);
  size_t got_a = Received(out);
  Clear(out);
  Run_ b = Time(theirs, log);
  size_t got_b = Received(out);

  std::printf("send_bench (one Send):  %.3f s  peak RSS %.1f MB  exit %d  files received %zu\n", a.seconds,
              a.peak_kib / 1024.0, a.status, got_a);
  std::printf("storescu (one assoc.):  %.3f s  peak RSS %.1f MB  exit %d  files received %zu\n", b.seconds,
              b.peak_kib / 1024.0, b.status, got_b);
  std::printf("ratio ours/storescu: %.2f\n", a.seconds / b.seconds);

  kill(rx, SIGTERM);
  for (int i = 0; i < 100 && waitpid(rx, nullptr, WNOHANG) != rx; ++i) usleep(20000);
  kill(rx, SIGKILL);
  waitpid(rx, nullptr, WNOHANG);
  fs::remove_all(dir);
  return a.status == 0 && b.status == 0 && got_a == kFiles && got_b == kFiles ? 0 : 1;
}
