// The pass's plain file helpers: the content digest, the byte-for-byte copy
// into the spool and the image-name test.
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "internal/app/app.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace vestrano::app {
namespace {

constexpr size_t kChunk = 1 << 16;

}  // namespace

bool isImage(std::string_view path) {
  std::string ext = base::text::ToLower(base::path::Ext(path));
  return ext == ".bmp" || ext == ".jpg" || ext == ".jpeg";
}

base::Expected<std::string> hashFile(FileSystem& fs, const std::string& path) {
  auto in = fs.Open(path);
  if (!in) return base::Fail(in.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Errorf("sha256 %s: no se pudo iniciar el resumen", path));
  }
  std::array<char, kChunk> buf;
  while (true) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return base::Fail(base::Errorf("sha256 %s: no se pudo cerrar el resumen", path));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  return hex;
}

base::Error copyFile(FileSystem& fs, const std::string& src, const std::string& dst) {
  auto in = fs.Open(src);
  if (!in) return in.error();
  auto out = fs.Replace(dst);
  if (!out) return out.error();
  std::array<char, kChunk> buf;
  while (true) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return n.error();  // the writer removes what it wrote on its way out
    if (*n == 0) break;
    if (auto err = (*out)->Write(std::string_view(buf.data(), *n)); err.failed()) return err;
  }
  // A record saved as waiting must find its spool file whole after a power
  // cut: Commit flushes it before moving it into place.
  return (*out)->Commit();
}

}  // namespace vestrano::app
