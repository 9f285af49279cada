// Reading inputs whole, with failures in the platform's own words.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {

namespace {

std::filesystem::path NativePath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Cause(int err) {
  return err != 0 ? std::string(std::strerror(err)) : std::string("error de entrada/salida");
}

}  // namespace

base::Expected<std::string> ReadInput(const std::string& path, uint64_t limit) {
  try {
    errno = 0;
    std::ifstream in(NativePath(path), std::ios::binary);
    if (!in) return base::Fail(base::Errorf("open %s: %s", path, Cause(errno)));

    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in) return base::Fail(base::Errorf("read %s: %s", path, Cause(errno)));

    std::string data;
    char chunk[64 * 1024];
    for (bool first = true;; first = false) {
      errno = 0;
      in.read(chunk, sizeof chunk);
      const std::streamsize got = in.gcount();
      if (in.bad()) return base::Fail(base::Errorf("read %s: %s", path, Cause(errno)));
      if (first && end > 0) {
        // Known to read: now its size may be held against it.
        if (static_cast<uint64_t>(end) > limit) {
          return base::Fail(Unsupportedf("imagen demasiado grande (%d bytes)",
                                         static_cast<long long>(end)));
        }
        data.reserve(static_cast<size_t>(end));
      }
      if (data.size() + static_cast<uint64_t>(got) > limit) {
        return base::Fail(Unsupportedf("imagen demasiado grande (más de %d bytes)",
                                       static_cast<unsigned long long>(limit)));
      }
      data.append(chunk, static_cast<size_t>(got));
      if (in.eof()) break;
    }
    return data;
  } catch (const std::bad_alloc&) {
    return base::Fail(Unsupportedf("imagen demasiado grande (%s)", kNoMemory));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("read %s: %s", path, e.what()));
  }
}

base::Expected<bool> ProbeDICOM(const std::string& path) {
  try {
    errno = 0;
    std::ifstream in(NativePath(path), std::ios::binary);
    if (!in) return base::Fail(base::Errorf("open %s: %s", path, Cause(errno)));
    char head[132];
    in.read(head, sizeof head);
    if (in.bad()) return base::Fail(base::Errorf("read %s: %s", path, Cause(errno)));
    if (in.gcount() < static_cast<std::streamsize>(sizeof head)) return false;  // a short file
    return std::memcmp(head + 128, "DICM", 4) == 0;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("read %s: %s", path, e.what()));
  }
}

bool IsDICOM(const std::string& path) { return ProbeDICOM(path).value_or(false); }

}  // namespace vestrano::dicomimg
