// The station's identity: a P-256 key and a self-signed client certificate,
// made with OpenSSL, and the three files they are saved in.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/enroll/enroll.h"
#include "internal/sys/sys.h"

namespace vestrano::enroll {

namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Big = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;

constexpr int kSerialBytes = 16;

// The text of OpenSSL's latest error, and the queue emptied.
base::Error opensslError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return base::Error("error de OpenSSL");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(buf);
}

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool addName(X509_NAME* name, int nid, std::string_view value) {
  int type = printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// now plus ten calendar years in now's own offset: same month, day and time
// of day, 29 February becoming 1 March when that year has none.
int64_t tenYearsLater(base::Time now) {
  using namespace std::chrono;
  int64_t local = now.Unix() + now.Offset();
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  year_month_day later{ymd.year() + years{10}, ymd.month(), ymd.day()};
  if (!later.ok()) later = year_month_day{later.year(), March, day{1}};
  return sys_days{later}.time_since_epoch().count() * 86400 + secs - now.Offset();
}

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Creates dir and every missing parent with permission 0755; the folders it
// made go into made (when given), the deepest first.
base::Error makeDirs(const std::string& dir, std::vector<std::filesystem::path>* made = nullptr) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = fsPath(dir);
  if (fs::is_directory(target, ec)) return base::Error();
  std::vector<fs::path> missing;
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) {
    return base::Errorf("mkdir %s: %s", dir,
                        std::make_error_code(std::errc::not_a_directory).message());
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) {
      auto shown = it->u8string();
      return base::Errorf("mkdir %s: %s", std::string(shown.begin(), shown.end()), ec.message());
    }
    if (made != nullptr) made->insert(made->begin(), *it);
    fs::permissions(*it, fs::perms(0755), ec);
  }
  return base::Error();
}

// The files Save writes, in its order, with their permissions.
struct SavedFile {
  const std::string& path;
  std::string_view content;
  unsigned perm;
  bool secret = false;
};

base::Expected<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return base::Fail(opensslError());
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Expected<Identity> NewIdentity(std::string_view name, base::Time now) {
  ERR_clear_error();
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(base::Wrap("generar llave", opensslError()));

  unsigned char raw[kSerialBytes];
  if (RAND_bytes(raw, kSerialBytes) != 1) return base::Fail(opensslError());
  Big serial_bn(BN_bin2bn(raw, kSerialBytes, nullptr));
  Int serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial) return base::Fail(opensslError());

  Cert cert(X509_new());
  Name subject(X509_NAME_new());
  bool ok = cert && subject && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_set_serialNumber(cert.get(), serial.get()) == 1 &&
            addName(subject.get(), NID_organizationName, "tavro-view estacion") &&
            addName(subject.get(), NID_commonName, name) &&
            X509_set_subject_name(cert.get(), subject.get()) == 1 &&
            X509_set_issuer_name(cert.get(), subject.get()) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                          static_cast<time_t>(now.Unix() - 3600)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                          static_cast<time_t>(tenYearsLater(now))) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            addExt(cert.get(), NID_key_usage, "critical,digitalSignature") &&
            addExt(cert.get(), NID_ext_key_usage, "clientAuth") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(base::Wrap("crear certificado", opensslError()));

  Identity id;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return base::Fail(base::Wrap("crear certificado", opensslError()));
  }
  auto cert_pem = bioText(cert_bio.get());
  if (!cert_pem) return base::Fail(base::Wrap("crear certificado", cert_pem.error()));
  id.CertPEM = std::move(*cert_pem);

  // SEC 1 ("EC PRIVATE KEY"), with the curve name and the public key.
  Encoder enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR | EVP_PKEY_KEY_PARAMETERS,
                                            "PEM", "type-specific", nullptr));
  unsigned char* out = nullptr;
  size_t out_len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &out, &out_len) != 1 || out == nullptr) {
    return base::Fail(opensslError());
  }
  id.KeyPEM.assign(reinterpret_cast<const char*>(out), out_len);
  OPENSSL_clear_free(out, out_len);
  return id;
}

base::Error Save(const Paths& paths, const Identity& id, std::string_view ca_pem,
                 const Protect& protect) {
  const SavedFile files[] = {
      {paths.Key, id.KeyPEM, 0600, true},
      {paths.Cert, id.CertPEM, 0644, false},
      {paths.CA, ca_pem, 0644, false},
  };
  for (const SavedFile& f : files) {
    if (base::Error err = makeDirs(base::path::Dir(f.path)); err.failed()) return err;
    // An existing file gets its permission before the new content too, so a
    // key never sits in a file that others may read.
    (void)sys::Chmod(f.path, f.perm);
    if (f.secret) {
      // The key file is made (or emptied) and closed to all but the system
      // and administrators before its bytes go in: a handle that someone
      // opened before the protection would keep its access.
      if (base::Error err = sys::WriteFileSync(f.path, "", f.perm); err.failed()) {
        return base::Errorf("guardar %s: %v", base::path::Base(f.path), err);
      }
      if (base::Error err = protect(f.path); err.failed()) return err;
    }
    if (base::Error err = sys::WriteFileSync(f.path, f.content, f.perm); err.failed()) {
      return base::Errorf("guardar %s: %v", base::path::Base(f.path), err);
    }
    if (base::Error err = sys::Chmod(f.path, f.perm); err.failed()) return err;
  }
  return base::Error();
}

base::Error CheckSave(const Paths& paths) {
  const SavedFile files[] = {{paths.Key, {}, 0600}, {paths.Cert, {}, 0644}, {paths.CA, {}, 0644}};
  for (const SavedFile& f : files) {
    std::vector<std::filesystem::path> made;
    base::Error err = makeDirs(base::path::Dir(f.path), &made);
    if (err.ok()) {
      // Opened for appending, an existing file keeps its content; a new one
      // goes again at once.
      bool created = false;
      {
        base::Expected<sys::AppendFile> file = sys::AppendFile::Open(f.path, f.perm, &created);
        if (!file) err = base::Errorf("guardar %s: %v", base::path::Base(f.path), file.error());
      }  // closed before it is removed
      if (created) (void)sys::Remove(f.path);
    }
    // Folders made for the check go again: nothing is left of it.
    for (const std::filesystem::path& dir : made) {
      std::error_code ec;
      std::filesystem::remove(dir, ec);
    }
    if (err.failed()) return err;
  }
  return base::Error();
}

}  // namespace vestrano::enroll
