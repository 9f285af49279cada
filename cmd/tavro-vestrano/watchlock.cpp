/*
 * Builds the name of the machine-wide lock for a watched folder and takes that lock. The path is
 * made absolute, cleaned and, on Windows, upper-cased, so every spelling of one folder gives one
 * name; its SHA-256 in hex follows a fixed prefix. Taking the lock tells "another agent holds it",
 * which keeps the kind kLocked, apart from any other failure, which is wrapped as "carpeta:
 * <cause>".
 */
#include "cmd/tavro-vestrano/watchlock.h"

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace vestrano::cmd {

namespace {

namespace path = base::path;

// p joined to the current folder when it is relative.
std::string absolute(const std::string& p) {
  if (path::IsAbs(p)) return p;
  std::error_code ec;
  std::u8string cwd = std::filesystem::current_path(ec).u8string();
  // When the current folder cannot be read, the relative path is hashed as written.
  if (ec) return p;
  return path::Join(std::string(cwd.begin(), cwd.end()), p);
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest leaves n at 0, which selects the std::hash fallback below.
  if (EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr) != 1) n = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  // Without a digest (never seen), the name is still one per folder.
  return n == 0 ? std::to_string(std::hash<std::string>{}(s)) : out;
}

}  // namespace

std::string watchLockName(const std::string& dir) {
  // Clean runs after absolute so that "..", doubled and trailing separators of the joined path
  // collapse too.
  std::string key = path::Clean(absolute(dir));
  if (path::kNative == path::Flavor::kWindows) key = base::text::ToUpper(key);
  return "tavro-vestrano-carpeta-" + sha256Hex(key);
}

base::Expected<sys::MachineLock> lockWatchDir(const std::string& dir) {
  base::Expected<sys::MachineLock> lock = sys::MachineLock::TryLock(watchLockName(dir));
  if (lock) return lock;
  // The message names dir as the caller wrote it, not the cleaned key.
  if (lock.error().Is(base::ErrorKind::kLocked)) {
    return base::Fail(base::Error(
        base::Sprintf("otro vestrano ya está vigilando la carpeta %s", dir), base::ErrorKind::kLocked));
  }
  return base::Fail(base::Wrap("carpeta", lock.error()));
}

}  // namespace vestrano::cmd
