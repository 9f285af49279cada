// tlsConfig: the station's certificate and key, the receiver's CA as the only
// trusted roots, the receiver's certificate checked against the host of
// "servidor", TLS 1.2 at least; everything else is OpenSSL's default.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmtls/tlslayer.h"
#include "internal/send/internal.h"

namespace vestrano::send {

namespace {

base::Expected<std::string> ReadFile(const std::string& path) {
  std::u8string u8(path.begin(), path.end());
  errno = 0;
  std::ifstream in(std::filesystem::path(u8), std::ios::binary);
  if (!in) {
    std::error_code ec(errno != 0 ? errno : ENOENT, std::generic_category());
    return base::Fail(base::Errorf("open %s: %s", path, ec.message()));
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return base::Fail(base::Errorf("read %s: error de lectura", path));
  return s.str();
}

// Keys are never protected by a password here: refuse instead of prompting.
int NoPassword(char*, int, int, void*) { return 0; }

std::string OpenSSLCause(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemBio(const std::string& data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

base::Error LoadIdentity(SSL_CTX* ctx, const Options& opts) {
  auto cert_pem = ReadFile(opts.CertFile);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = ReadFile(opts.KeyFile);
  if (!key_pem) return key_pem.error();

  ERR_clear_error();
  Bio cb = MemBio(*cert_pem);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr);
  if (leaf == nullptr) return base::Errorf("%s no tiene un certificado PEM", opts.CertFile);
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return base::Errorf("%s: %s", opts.CertFile, OpenSSLCause("certificado no utilizable"));
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  ERR_clear_error();

  Bio kb = MemBio(*key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr);
  if (key == nullptr) {  // DER forms of the same keys
    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key_pem->data());
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_pem->size()));
  }
  if (key == nullptr) {
    ERR_clear_error();
    return base::Errorf("%s no tiene una llave privada legible", opts.KeyFile);
  }
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Errorf("la llave %s no corresponde al certificado %s", opts.KeyFile, opts.CertFile);
  }
  return {};
}

}  // namespace

TLSSettings::~TLSSettings() = default;

base::Error SplitHostPort(const std::string& server, std::string* host, std::string* port) {
  std::string h, p;
  if (!server.empty() && server[0] == '[') {
    size_t end = server.find(']');
    if (end == std::string::npos) return base::Error("falta ']' en la dirección");
    h = server.substr(1, end - 1);
    if (end + 1 >= server.size() || server[end + 1] != ':') return base::Error("falta el puerto en la dirección");
    p = server.substr(end + 2);
  } else {
    size_t colon = server.rfind(':');
    if (colon == std::string::npos) return base::Error("falta el puerto en la dirección");
    h = server.substr(0, colon);
    if (h.find(':') != std::string::npos) return base::Error("demasiados ':' en la dirección");
    p = server.substr(colon + 1);
  }
  if (p.empty()) return base::Error("falta el puerto en la dirección");
  if (p.find_first_of("[]:") != std::string::npos || h.find_first_of("[]") != std::string::npos) {
    return base::Error("dirección mal formada");
  }
  *host = h;
  *port = p;
  return {};
}

base::Expected<std::shared_ptr<TLSSettings>> tlsConfig(const Options& opts) {
  auto tls = std::make_shared<TLSSettings>();
  tls->layer = std::make_unique<DcmTLSTransportLayer>(NET_REQUESTOR, nullptr, OFTrue);
  tls->ctx = tls->layer->getNativeHandle();
  SSL_CTX* ctx = tls->ctx;
  if (ctx == nullptr) return base::Fail(base::Error("TLS no disponible"));
  SSL_CTX_set_default_passwd_cb(ctx, NoPassword);

  // 1. The station's certificate and key.
  if (base::Error err = LoadIdentity(ctx, opts); err.failed()) {
    return base::Fail(base::Wrap("certificado de cliente", err));
  }

  // 2, 3. Only the CA file's certificates are trusted.
  auto ca_pem = ReadFile(opts.CAFile);
  if (!ca_pem) return base::Fail(base::Wrap("CA", ca_pem.error()));
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  {
    Bio b = MemBio(*ca_pem);
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
      if (std::string(name) == PEM_STRING_X509) {
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          if (X509_STORE_add_cert(store, cert) == 1) ++added;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
  }
  if (added == 0) {
    X509_STORE_free(store);
    return base::Fail(base::Errorf("CA: %s no tiene certificados PEM", opts.CAFile));
  }
  SSL_CTX_set_cert_store(ctx, store);

  // 4. The receiver's host.
  std::string host, port;
  if (base::Error err = SplitHostPort(opts.Server, &host, &port); err.failed()) {
    return base::Fail(base::Errorf("servidor %q: %v", opts.Server, err));
  }

  // 5. Verification always on, against the host; TLS 1.2 at least.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    tls->sni = host;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list());
  SSL_CTX_set_ciphersuites(ctx, OSSL_default_ciphersuites());
  ERR_clear_error();
  return tls;
}

}  // namespace vestrano::send
