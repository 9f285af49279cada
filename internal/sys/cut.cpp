/*
 * Tells whether a nonempty file ends without a line feed; an empty, unopenable or unreadable file
 * gives false.
 */
#include "internal/sys/sys.h"

namespace vestrano::sys {

bool CutShort(const std::string& path) {
  Expected<Reader> in = Reader::Open(path);
  if (!in) return false;
  Expected<int64_t> size = in->Size();
  if (!size || *size <= 0) return false;
  if (in->Seek(*size - 1).failed()) return false;
  char last = '\n';
  Expected<size_t> n = in->Read(&last, 1);
  return n && *n == 1 && last != '\n';
}

}  // namespace vestrano::sys
