// The pass end to end against DCMTK's storescp over TLS, with the station's
// client certificate: POSIX only (it starts the receiver as a child process).
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/app/fixture_test.h"
#include "internal/base/path.h"

namespace vestrano::app::testing {
namespace {

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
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

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// storescp over TLS on a free port, requiring the station's certificate;
// stopped with SIGTERM (then SIGKILL) when the object goes.
class Receiver {
 public:
  Receiver(const std::string& key, const std::string& crt, const std::string& client,
           const std::string& out, const std::string& log) {
    port_ = FreePort();
    std::vector<std::string> args = {"storescp", "+tls", key, crt, "+cf", client,
                                     "-od", out, std::to_string(port_)};
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("storescp", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && !PortOpen(port_); ++i) usleep(10000);
  }
  ~Receiver() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// One value of a received file, as dcmdump prints it.
std::string Tag(const std::string& file, const std::string& tag) {
  std::string out = Output("dcmdump -q +P " + tag + " '" + file + "'");
  auto open = out.find('['), close = out.find(']');
  if (open == std::string::npos || close == std::string::npos) return "";
  return out.substr(open + 1, close - open - 1);
}

TEST_F(PassTest, DeliversOverTLSToARealReceiver) {
  if (!Shell("command -v storescp") || !Shell("command -v dcmdump") || !Shell("command -v openssl")) {
    GTEST_SKIP() << "storescp, dcmdump or openssl missing";
  }
  const std::string certs = (dir_ / "certs").string();
  fs::create_directories(certs);
  auto at = [&](const char* name) { return certs + "/" + name; };
  const std::string ext = at("server.ext");
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  const std::string steps[] = {
      "openssl ecparam -name prime256v1 -genkey -noout -out " + at("ca.key"),
      "openssl req -x509 -new -key " + at("ca.key") + " -subj /CN=CA -days 2 -out " + at("ca.crt") +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
      "openssl ecparam -name prime256v1 -genkey -noout -out " + at("server.key"),
      "openssl req -new -key " + at("server.key") + " -subj /CN=receptor -out " + at("server.csr"),
      "openssl x509 -req -in " + at("server.csr") + " -CA " + at("ca.crt") + " -CAkey " +
          at("ca.key") + " -CAcreateserial -days 2 -out " + at("server.crt") + " -extfile " + ext,
      "openssl ecparam -name prime256v1 -genkey -noout -out " + at("client.key"),
      "openssl req -x509 -new -key " + at("client.key") + " -subj /CN=estacion -days 2 -out " +
          at("client.crt") +
          " -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=clientAuth",
  };
  for (const auto& s : steps) ASSERT_TRUE(Shell(s)) << s;

  const std::string received = (dir_ / "recibido").string();
  fs::create_directories(received);
  Receiver receiver(at("server.key"), at("server.crt"), at("client.crt"), received,
                    (dir_ / "storescp.log").string());
  ASSERT_TRUE(PortOpen(receiver.port()));

  send::Options opts;
  opts.Server = "127.0.0.1:" + std::to_string(receiver.port());
  opts.CalledAE = "TAVRO_STORE";
  opts.CallingAE = "ESTACION1";
  opts.CertFile = at("client.crt");
  opts.KeyFile = at("client.key");
  opts.CAFile = at("ca.crt");
  auto sender = send::New(opts);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  sender_in_use_ = &*sender;
  Start();

  const std::string rels[] = {Rel("estudio", "1.jpg"), Rel("estudio", "2.bmp"),
                              Rel("estudio", "3.JPEG")};
  Write(rels[0], JPEG(32, 24, 1));
  Write(rels[1], BMP(7, 5, 2));
  Write(rels[2], JPEG(16, 16, 3));
  const std::string dicom = DICOM("1.2.826.0.1.3680043.9.1", "1.2.826.0.1.3680043.9.1.1");
  Write(Rel("otro", "IM0001"), dicom);
  Pass();

  EXPECT_EQ(RowsOf("CONVERTIDO").size(), 3u);
  EXPECT_EQ(RowsOf("DETECTADO").size(), 1u);
  auto sent = RowsOf("ENVIADO");
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r[kAttempts], "1");
    EXPECT_EQ(r[kError], "");
  }
  EXPECT_EQ(LogsWith("ENVIADO ").size(), 4u);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});

  // What the receiver stored, by SOP Instance UID.
  std::map<std::string, std::string> bySOP;
  for (const auto& e : fs::directory_iterator(received)) {
    bySOP[Tag(e.path().string(), "0008,0018")] = e.path().string();
  }
  ASSERT_EQ(bySOP.size(), 4u);
  const std::string study = table_->Group("carpeta:estudio").value_or("?");
  const std::string series = table_->Group("carpeta:estudio#serie").value_or("?");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rels[i]);
    auto rec = RecordOf(ReadAll(base::path::Join(watched_, rels[i])));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "ENVIADO");
    ASSERT_TRUE(bySOP.contains(rec->SOPUID));
    const std::string& file = bySOP[rec->SOPUID];
    EXPECT_EQ(Tag(file, "0020,000d"), study);
    EXPECT_EQ(Tag(file, "0020,000e"), series);
    EXPECT_EQ(Tag(file, "0020,0013"), std::to_string(i + 1));
  }
  ASSERT_TRUE(bySOP.contains("1.2.826.0.1.3680043.9.1.1"));
  EXPECT_EQ(Tag(bySOP["1.2.826.0.1.3680043.9.1.1"], "0020,000d"), "1.2.826.0.1.3680043.9.1");
  EXPECT_EQ(RecordOf(dicom)->State, "ENVIADO");
}

}  // namespace
}  // namespace vestrano::app::testing

#endif  // _WIN32
