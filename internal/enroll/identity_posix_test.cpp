#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/enroll/enroll.h"
#include "tests/support/light.h"

namespace vestrano::enroll {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;

CertPtr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::vector<std::pair<std::string, std::string>> nameEntries(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                 ASN1_STRING_length(data)));
  }
  return out;
}

// Seconds since 1970 of an ASN.1 time.
int64_t unixOf(const ASN1_TIME* t) {
  struct tm tm = {};
  ASN1_TIME_to_tm(t, &tm);
  return static_cast<int64_t>(timegm(&tm));
}

using testsupport::ReadAll;
using testsupport::TempDir;

unsigned permOf(const fs::path& p) {
  struct stat st = {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(NewIdentity, MakesASelfSignedP256ClientCertificate) {
  const base::Time now = base::Time::FromUnix(1'767'225'600, 250'000'000, -5 * 3600);
  auto id = NewIdentity("Sala 1 (pc-01)", now);
  ASSERT_TRUE(id.has_value()) << id.error().text();

  CertPtr cert = parseCert(id->CertPEM);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(nameEntries(X509_get_subject_name(cert.get())),
            (Entries{{"O", "tavro-view estacion"}, {"CN", "Sala 1 (pc-01)"}}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(unixOf(X509_get0_notBefore(cert.get())), now.Unix() - 3600);
  // 2025-12-31T19:00:00-05:00 plus ten years is 2035-12-31T19:00:00-05:00.
  EXPECT_EQ(unixOf(X509_get0_notAfter(cert.get())), 2'082'758'400);

  // Serial: non-negative, at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Exactly two extensions: key usage (digital signature) and extended key usage (client auth).
  ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 0))), NID_key_usage);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), 1))), NID_ext_key_usage);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  // The key: SEC 1 PEM, whose public half is the certificate's.
  EXPECT_THAT(id->KeyPEM, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  BIO* bio = BIO_new_mem_buf(id->KeyPEM.data(), static_cast<int>(id->KeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);

  // Standard PEM: lines of 64 characters between BEGIN and END.
  std::istringstream lines(id->CertPEM);
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) body.push_back(line);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body.front(), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(body.back(), "-----END CERTIFICATE-----");
  for (size_t i = 1; i + 2 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);
}

TEST(NewIdentity, TenCalendarYearsLater) {
  struct Case {
    base::Civil at;
    int32_t offset;
    base::Civil until;
  };
  for (const Case& c : std::vector<Case>{
           {{2024, 2, 29, 23, 30, 15}, 3600, {2034, 3, 1, 23, 30, 15}},
           {{2028, 2, 29, 0, 0, 0}, 0, {2038, 3, 1, 0, 0, 0}},
           {{2030, 2, 28, 12, 0, 0}, -3 * 3600, {2040, 2, 28, 12, 0, 0}},
           {{2030, 12, 31, 23, 59, 59}, -5 * 3600, {2040, 12, 31, 23, 59, 59}},
       }) {
    base::Time at = base::Time::FromCivil(c.at, c.offset);
    auto id = NewIdentity("x", at);
    ASSERT_TRUE(id.has_value());
    CertPtr cert = parseCert(id->CertPEM);
    EXPECT_EQ(unixOf(X509_get0_notAfter(cert.get())),
              base::Time::FromCivil(c.until, c.offset).Unix())
        << c.at.year << "-" << c.at.month << "-" << c.at.day;
  }
}

TEST(NewIdentity, EveryIdentityIsNew) {
  auto a = NewIdentity("x", base::Now());
  auto b = NewIdentity("x", base::Now());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->KeyPEM, b->KeyPEM);
  CertPtr ca = parseCert(a->CertPEM), cb = parseCert(b->CertPEM);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);

  // A name outside PrintableString is kept as UTF-8.
  auto accented = NewIdentity("Radiología (pc-ñ)", base::Now());
  ASSERT_TRUE(accented.has_value());
  CertPtr cert = parseCert(accented->CertPEM);
  EXPECT_EQ(nameEntries(X509_get_subject_name(cert.get()))[1].second, "Radiología (pc-ñ)");
}

TEST(Save, WritesTheThreeFilesWithTheirPermissions) {
  TempDir tmp;
  const fs::path certs = fs::path(tmp.path()) / "app" / "certs";
  Paths paths{(certs / "cliente.crt").string(), (certs / "cliente.key").string(),
              (certs / "receptor-ca.crt").string()};
  Identity id{"CERT\n", "KEY\n"};
  ASSERT_TRUE(Save(paths, id, "CA\n").ok());
  EXPECT_EQ(ReadAll(paths.Key), "KEY\n");
  EXPECT_EQ(ReadAll(paths.Cert), "CERT\n");
  EXPECT_EQ(ReadAll(paths.CA), "CA\n");
  EXPECT_EQ(permOf(paths.Key), 0600u);
  EXPECT_EQ(permOf(paths.Cert), 0644u);
  EXPECT_EQ(permOf(paths.CA), 0644u);
  EXPECT_TRUE(fs::is_directory(certs));

  // Over an existing identity: every file replaced, the key made private again.
  ::chmod(paths.Key.c_str(), 0666);
  ::chmod(paths.CA.c_str(), 0600);
  Identity next{"C2\n", "K2\n"};
  ASSERT_TRUE(Save(paths, next, "A2\n").ok());
  EXPECT_EQ(ReadAll(paths.Key), "K2\n");
  EXPECT_EQ(ReadAll(paths.Cert), "C2\n");
  EXPECT_EQ(ReadAll(paths.CA), "A2\n");
  EXPECT_EQ(permOf(paths.Key), 0600u);
  EXPECT_EQ(permOf(paths.CA), 0644u);
}

TEST(Save, StopsAtTheFirstFailure) {
  TempDir tmp;
  const fs::path certs = fs::path(tmp.path()) / "certs";
  Identity id{"CERT\n", "KEY\n"};

  // The certificate's path is taken by a folder: the key is written, the CA is not.
  fs::create_directories(certs / "cliente.crt");
  Paths paths{(certs / "cliente.crt").string(), (certs / "cliente.key").string(),
              (certs / "receptor-ca.crt").string()};
  base::Error err = Save(paths, id, "CA\n");
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.text(), StartsWith("guardar cliente.crt: "));
  EXPECT_EQ(ReadAll(paths.Key), "KEY\n");
  EXPECT_FALSE(fs::exists(paths.CA));

  // A folder that cannot be made: the cause unchanged, nothing written.
  std::ofstream(fs::path(tmp.path()) / "plain") << "x";
  Paths blocked{(fs::path(tmp.path()) / "plain/certs/c.crt").string(),
                (fs::path(tmp.path()) / "plain/certs/c.key").string(),
                (fs::path(tmp.path()) / "plain/certs/ca.crt").string()};
  err = Save(blocked, id, "CA\n");
  ASSERT_TRUE(err.failed());
  EXPECT_THAT(err.text(), StartsWith("mkdir "));
  EXPECT_THAT(err.text(), HasSubstr("plain"));
}

// What Save would meet, foreseen without writing: the same error, and
// nothing left behind by the check, neither files nor folders.
TEST(CheckSave, ForeseesSavesFailureAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> setup;
    std::string err;  // its beginning; "" = Save succeeds
  };
  const std::vector<Case> cases = {
      {"nothing there yet", [](const fs::path&) {}, ""},
      {"an identity already there",
       [](const fs::path& root) {
         fs::create_directories(root / "app/certs");
         for (const char* f : {"cliente.crt", "cliente.key", "receptor-ca.crt"}) {
           std::ofstream(root / "app/certs" / f) << "viejo";
         }
       },
       ""},
      {"certs is a file",
       [](const fs::path& root) {
         fs::create_directories(root / "app");
         std::ofstream(root / "app/certs") << "x";
       },
       "mkdir "},
      {"a folder where the CA goes",
       [](const fs::path& root) { fs::create_directories(root / "app/certs/receptor-ca.crt"); },
       "guardar receptor-ca.crt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp.path();
    c.setup(root);
    const fs::path certs = root / "app" / "certs";
    Paths paths{(certs / "cliente.crt").string(), (certs / "cliente.key").string(),
                (certs / "receptor-ca.crt").string()};
    auto listing = [&] {
      std::vector<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        all.push_back(e.path().string() + (e.is_regular_file() ? "=" + ReadAll(e.path().string()) : ""));
      }
      std::sort(all.begin(), all.end());
      return all;
    };
    const std::vector<std::string> before = listing();
    base::Error checked = CheckSave(paths);
    EXPECT_EQ(listing(), before);  // nothing made, nothing changed

    base::Error saved = Save(paths, Identity{"CERT\n", "KEY\n"}, "CA\n");
    EXPECT_EQ(checked.text(), saved.text());
    EXPECT_THAT(checked.text(), StartsWith(c.err));
    EXPECT_EQ(checked.ok(), c.err.empty());
  }
}

// The key file is made private while it is still empty: a handle opened
// before the protection keeps its access, so none may see the key's bytes.
// Only the key is protected, also when it replaces an older one, and a
// failed protection leaves no key written and nothing after it.
TEST(Save, ProtectsTheKeyFileBeforeItsBytes) {
  TempDir tmp;
  const fs::path certs = fs::path(tmp.path()) / "certs";
  Paths paths{(certs / "cliente.crt").string(), (certs / "cliente.key").string(),
              (certs / "receptor-ca.crt").string()};
  std::vector<std::pair<std::string, int64_t>> seen;  // path and its size when protected
  base::Error fail;
  auto protect = [&](const std::string& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    seen.emplace_back(p, ec ? int64_t{-1} : static_cast<int64_t>(size));
    return fail;
  };
  Identity id{"CERT\n", "KEY\n"};
  ASSERT_TRUE(Save(paths, id, "CA\n", protect).ok());
  using Seen = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(seen, (Seen{{paths.Key, 0}}));
  EXPECT_EQ(ReadAll(paths.Key), "KEY\n");
  EXPECT_EQ(permOf(paths.Key), 0600u);

  // Over an existing key: emptied, then protected, then written.
  seen.clear();
  Identity next{"C2\n", "UNA LLAVE NUEVA\n"};
  ASSERT_TRUE(Save(paths, next, "A2\n", protect).ok());
  EXPECT_EQ(seen, (Seen{{paths.Key, 0}}));
  EXPECT_EQ(ReadAll(paths.Key), "UNA LLAVE NUEVA\n");

  fail = base::Error("permisos " + paths.Key + ": denegado");
  seen.clear();
  Identity third{"C3\n", "K3\n"};
  base::Error err = Save(paths, third, "A3\n", protect);
  EXPECT_EQ(err.text(), fail.text());
  EXPECT_EQ(ReadAll(paths.Key), "");
  EXPECT_EQ(ReadAll(paths.Cert), "C2\n");
}

// ---- a TLS association with the identity, against storescp requiring it ----

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int runWait(const std::vector<std::string>& argv) {
  int status = 0;
  ::waitpid(spawn(argv), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Identity, IsAcceptedAsClientCertificateByAReceiverRequiringIt) {
  if (runWait({"sh", "-c", "command -v storescp && command -v echoscu && command -v openssl"}) != 0) {
    GTEST_SKIP() << "dcmtk tools or openssl not installed";
  }
  TempDir tmp;
  const fs::path d = tmp.path();
  ASSERT_EQ(runWait({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=receiver", "-days", "2",
                     "-keyout", (d / "srv.key").string(), "-out", (d / "srv.crt").string()}),
            0);
  auto station = NewIdentity("Sala 1 (pc-01)", base::Now());
  auto stranger = NewIdentity("Sala 9 (pc-09)", base::Now());
  ASSERT_TRUE(station && stranger);
  Paths mine{(d / "st/cliente.crt").string(), (d / "st/cliente.key").string(),
             (d / "st/ca.crt").string()};
  Paths other{(d / "ot/cliente.crt").string(), (d / "ot/cliente.key").string(),
              (d / "ot/ca.crt").string()};
  const std::string srv_crt = ReadAll(d / "srv.crt");
  ASSERT_TRUE(Save(mine, *station, srv_crt).ok());
  ASSERT_TRUE(Save(other, *stranger, srv_crt).ok());
  fs::create_directories(d / "out");

  const int port = freePort();
  pid_t scp = spawn({"storescp", "+tls", (d / "srv.key").string(), (d / "srv.crt").string(),
                     "+cf", mine.Cert, "-od", (d / "out").string(), std::to_string(port)});
  for (int i = 0; i < 100 && !listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto echo = [&](const Paths& p) {
    return runWait({"echoscu", "+tls", p.Key, p.Cert, "+cf", p.CA, "127.0.0.1",
                    std::to_string(port)});
  };
  int accepted = echo(mine);
  int refused = echo(other);
  ::kill(scp, SIGKILL);
  ::waitpid(scp, nullptr, 0);
  EXPECT_EQ(accepted, 0);
  EXPECT_NE(refused, 0);
}

}  // namespace
}  // namespace vestrano::enroll
