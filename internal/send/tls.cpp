// tlsConfig: the station's certificate and key, the receiver's CA as the only
// trusted roots, the receiver's certificate checked against the host of
// "servidor", TLS 1.2 at least; everything else is OpenSSL's default.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmtls/tlslayer.h"
#include "internal/send/internal.h"
#include "internal/sys/sys.h"

namespace vestrano::send {

namespace {

// Keys are never protected by a password here: refuse instead of prompting.
int NoPassword(char*, int, int, void*) { return 0; }

// Takes the oldest queued OpenSSL error, then empties the queue so later calls start clean;
// fallback is used when the queue was empty or the code has no reason text.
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

// A read-only memory BIO over the string's bytes, so the string must outlive it.
Bio MemBio(const std::string& data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Installs the first PEM certificate of the certificate file as the leaf and any further ones as
// its chain, then the key as PEM or else DER, and checks that the key matches the certificate;
// returns an empty Error on success.
base::Error LoadIdentity(SSL_CTX* ctx, const Options& opts) {
  auto cert_pem = sys::ReadFile(opts.CertFile);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = sys::ReadFile(opts.KeyFile);
  if (!key_pem) return key_pem.error();

  // Cleared so OpenSSLCause below reports only errors from this load.
  ERR_clear_error();
  Bio cb = MemBio(*cert_pem);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, NoPassword, nullptr);
  if (leaf == nullptr) return base::Errorf("%s no tiene un certificado PEM", opts.CertFile);
  // The context takes its own reference, so the leaf is freed right after.
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return base::Errorf("%s: %s", opts.CertFile, OpenSSLCause("certificado no utilizable"));
  // Drops any chain already on the context before adding this file's certificates.
  SSL_CTX_clear_chain_certs(ctx);
  // add0 hands each extra certificate to the context, so none is freed here; the loop ends at the
  // first failed read, whose end-of-data error is cleared just after.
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
  // As with the certificate, the context holds its own reference to the key.
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // SSL_CTX_check_private_key compares the key with the certificate installed above.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Errorf("la llave %s no corresponde al certificado %s", opts.KeyFile, opts.CertFile);
  }
  return {};
}

}  // namespace

TLSSettings::~TLSSettings() = default;

// Builds a client transport layer, loads the station identity, replaces the trusted roots with the
// CA file, then sets verification of the server's host; server is checked only after the files
// load, so file errors are reported first.
base::Expected<std::shared_ptr<TLSSettings>> tlsConfig(const Options& opts, const base::Expected<net::Address>& server) {
  auto tls = std::make_shared<TLSSettings>();
  tls->layer = std::make_unique<DcmTLSTransportLayer>(NET_REQUESTOR, nullptr, OFTrue);
  // ctx is the layer's native handle, so tls keeps the layer alive for as long as ctx is used.
  tls->ctx = tls->layer->getNativeHandle();
  SSL_CTX* ctx = tls->ctx;
  if (ctx == nullptr) return base::Fail(base::Error("TLS no disponible"));
  // Keeps OpenSSL from prompting for a password on any key loaded through this context.
  SSL_CTX_set_default_passwd_cb(ctx, NoPassword);

  // 1. The station's certificate and key.
  if (base::Error err = LoadIdentity(ctx, opts); err.failed()) {
    return base::Fail(base::Wrap("certificado de cliente", err));
  }

  // 2, 3. Only the CA file's certificates are trusted.
  auto ca_pem = sys::ReadFile(opts.CAFile);
  if (!ca_pem) return base::Fail(base::Wrap("CA", ca_pem.error()));
  // A fresh store holds no default roots, so only the CA file's certificates become trusted.
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  {
    Bio b = MemBio(*ca_pem);
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // Each pass yields one PEM block's name and decoded bytes; the loop stops at the first block
      // it cannot read, including the end of the data.
      if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
      // Blocks of other types are skipped, and certificates that fail to decode or to be added are
      // not counted.
      if (std::string(name) == PEM_STRING_X509) {
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          if (X509_STORE_add_cert(store, cert) == 1) ++added;
          X509_free(cert);
        }
      }
      // All three buffers are freed on every pass, whether or not the block was a certificate.
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
  }
  if (added == 0) {
    // The store is freed here because it has not yet been handed to the context.
    X509_STORE_free(store);
    return base::Fail(base::Errorf("CA: %s no tiene certificados PEM", opts.CAFile));
  }
  // The context takes ownership of store, in place of its previous store.
  SSL_CTX_set_cert_store(ctx, store);

  // 4. The receiver's host.
  if (!server) return base::Fail(server.error());
  const std::string& host = server->host;

  // 5. Verification always on, against the host; TLS 1.2 at least.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // A wildcard must be the whole leftmost label: "*.example.org" can match, "w*.example.org"
  // cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is matched against the certificate's IP addresses and gets no SNI, since SNI
  // carries only host names; a name is matched as a DNS name and also kept for SNI.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    tls->sni = host;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // 0 as the maximum allows the highest version the library supports.
  SSL_CTX_set_max_proto_version(ctx, 0);
  // The TLS 1.2 cipher list and the TLS 1.3 suites are both set to OpenSSL's own defaults.
  SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list());
  SSL_CTX_set_ciphersuites(ctx, OSSL_default_ciphersuites());
  // The setters' results are not checked; the queue is emptied so no stale error surfaces in later
  // OpenSSL calls.
  ERR_clear_error();
  return tls;
}

}  // namespace vestrano::send
