// MachineLock's names, the same on every platform: they become a file name
// on POSIX and a kernel object's name on Windows.
#include "internal/sys/sys.h"

namespace vestrano::sys {

bool MachineLock::validName(const std::string& name) {
  constexpr size_t kMaxName = 200;
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vestrano::sys
