// Reading inputs through the sys layer (on Windows the modality may rename or
// delete a capture while it is read), with failures in the platform's words.
#include <cstring>
#include <new>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"
#include "internal/sys/sys.h"

namespace vestrano::dicomimg {

namespace {

// Reads until n bytes have arrived or the file ends; the count read.
base::Expected<size_t> ReadFull(sys::Reader& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace

base::Expected<std::string> ReadInput(const std::string& path, uint64_t limit) {
  try {
    auto in = sys::Reader::Open(path);
    if (!in) return base::Fail(in.error());
    std::string data;
    char chunk[64 * 1024];
    for (bool first = true;; first = false) {
      auto got = in->Read(chunk, sizeof chunk);
      if (!got) return base::Fail(got.error());
      if (first) {
        // Known to read: now its size may be held against it.
        auto size = in->Size();
        if (!size) return base::Fail(size.error());
        if (static_cast<uint64_t>(*size) > limit) {
          return base::Fail(
              Unsupportedf("imagen demasiado grande (%d bytes)", static_cast<long long>(*size)));
        }
        data.reserve(static_cast<size_t>(*size));
      }
      if (*got == 0) break;
      // A file that grows while it is read is held to the same limit.
      if (data.size() + *got > limit) {
        return base::Fail(Unsupportedf("imagen demasiado grande (más de %d bytes)",
                                       static_cast<unsigned long long>(limit)));
      }
      data.append(chunk, *got);
    }
    return data;
  } catch (const std::bad_alloc&) {
    return base::Fail(Unsupportedf("imagen demasiado grande (%s)", kNoMemory));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("read %s: %s", path, e.what()));
  }
}

base::Expected<bool> ProbeDICOM(const std::string& path) {
  auto in = sys::Reader::Open(path);
  if (!in) return base::Fail(in.error());
  char head[132];
  auto got = ReadFull(*in, head, sizeof head);
  if (!got) return base::Fail(got.error());
  if (*got < sizeof head) return false;  // a short file
  return std::memcmp(head + 128, "DICM", 4) == 0;
}

bool IsDICOM(const std::string& path) { return ProbeDICOM(path).value_or(false); }

}  // namespace vestrano::dicomimg
