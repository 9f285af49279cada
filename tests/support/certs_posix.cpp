#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/light.h"

namespace vestrano::testsupport {

namespace {

// The single quotes keep a path with spaces as one shell word.
std::string Q(const std::string& path) { return "'" + path + "'"; }

void Run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  // Output is discarded, and any nonzero exit status throws with the command text, so the first
  // failing openssl step stops MakeCerts.
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

void SignedBy(const std::string& dir, const std::string& out, const std::string& key, const std::string& san,
              const std::string& ca, const std::string& ca_key) {
  // The extension file gives the issued certificate its subject alternative names and its server
  // usage. The request itself carries only the CN.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << san
                                  << "\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n";
  Run("openssl req -new -key " + Q(key) + " -subj /CN=receptor -out " + Q(dir + "/req.csr"));
  // -CAcreateserial makes the CA serial file when it does not exist yet, so the first signing
  // works.
  Run("openssl x509 -req -in " + Q(dir + "/req.csr") + " -CA " + Q(ca) + " -CAkey " + Q(ca_key) +
      " -CAcreateserial -days 30 -out " + Q(out) + " -extfile " + Q(dir + "/ext.cnf"));
}

void SelfSigned(const std::string& key, const std::string& crt, const std::string& cn, const std::string& ext) {
  // Each self-signed certificate gets a new P-256 key.
  Run("openssl ecparam -name prime256v1 -genkey -noout -out " + Q(key));
  Run("openssl req -x509 -new -key " + Q(key) + " -subj /CN=" + cn + " -days 30 -out " + Q(crt) + " " + ext);
}

}  // namespace

Certs MakeCerts(const std::string& d) {
  const std::string ca_ext =
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  const std::string client_ext = "-addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=clientAuth";
  Certs c;
  c.ca = d + "/ca.crt";
  c.ca_key = d + "/ca.key";
  SelfSigned(c.ca_key, c.ca, "Test-CA", ca_ext);
  c.other_ca = d + "/other-ca.crt";
  SelfSigned(d + "/other-ca.key", c.other_ca, "Other-CA", ca_ext);
  c.server_key = d + "/server.key";
  // server and misnamed share this RSA key, so they differ only in their names.
  Run("openssl genrsa -out " + Q(c.server_key) + " 2048");
  c.server = d + "/server.crt";
  SignedBy(d, c.server, c.server_key, "IP:127.0.0.1,DNS:localhost", c.ca, c.ca_key);
  c.misnamed = d + "/misnamed.crt";
  SignedBy(d, c.misnamed, c.server_key, "DNS:otro.example", c.ca, c.ca_key);
  c.client_key = d + "/client.key";
  c.client = d + "/client.crt";
  SelfSigned(c.client_key, c.client, "station", client_ext);
  c.stranger_key = d + "/stranger.key";
  c.stranger = d + "/stranger.crt";
  SelfSigned(c.stranger_key, c.stranger, "stranger", client_ext);
  return c;
}

const Certs& TestCerts() {
  // dir is built before certs, and function statics are destroyed in reverse order, so the folder
  // outlives the set.
  static TempDir dir("test-certs");  // removed at exit
  static const Certs certs = MakeCerts(dir.path());
  return certs;
}

std::vector<std::string> StorescpTLS(const Certs& c) {
  // +cf passes the client certificate file to storescp along with its TLS key and certificate.
  return {"+tls", c.server_key, c.server, "+cf", c.client};
}

}  // namespace vestrano::testsupport
