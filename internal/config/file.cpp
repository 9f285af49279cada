// Reading the configuration file piece by piece, with the platform's error text.
#include "internal/config/file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vestrano::config {

namespace {
std::string cause(int err) { return std::generic_category().message(err); }
}  // namespace

InputFile::~InputFile() {
  if (f_ != nullptr) std::fclose(f_);  // an error on closing a read file changes nothing
}

base::Error InputFile::Open(const std::string& path) {
  path_ = path;
  errno = 0;
#ifdef _WIN32
  std::filesystem::path p(
      std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
  f_ = _wfopen(p.c_str(), L"rb");
#else
  f_ = std::fopen(path.c_str(), "rb");
#endif
  if (f_ == nullptr) return base::Error(cause(errno != 0 ? errno : ENOENT));
  return {};
}

base::Expected<size_t> InputFile::Read(char* buf, size_t n) {
  errno = 0;
  size_t got = std::fread(buf, 1, n, f_);
  if (got == 0 && std::ferror(f_)) {
    return base::Fail(base::Error("read " + path_ + ": " + cause(errno != 0 ? errno : EIO)));
  }
  return got;
}

}  // namespace vestrano::config
