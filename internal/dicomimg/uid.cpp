// NewUID: "2.25." and a random version-4 UUID read as one unsigned 128-bit
// number, written in decimal through OpenSSL's big numbers (the agent also
// runs as a 32-bit program, where no 128-bit integer type exists).
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/dicomimg/dicomimg.h"

namespace vestrano::dicomimg {

namespace {

std::string OpenSSLCause() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "fuente aleatoria no disponible";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Error UIDError(const std::string& cause) {
  return base::Errorf("no se pudo generar UID: %s", cause);
}

}  // namespace

base::Expected<std::string> NewUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(UIDError(OpenSSLCause()));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10

  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(b, sizeof b, nullptr), &BN_free);
  if (!n) return base::Fail(UIDError(OpenSSLCause()));
  char* dec = BN_bn2dec(n.get());
  if (dec == nullptr) return base::Fail(UIDError(OpenSSLCause()));
  std::string uid = "2.25.";
  uid += dec;
  OPENSSL_free(dec);
  return uid;
}

}  // namespace vestrano::dicomimg
