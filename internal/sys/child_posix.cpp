// RunSelf on POSIX.
#include "internal/sys/sys.h"

namespace vestrano::sys {

Expected<ChildEnd> RunSelf(const std::string&, const std::string&, const std::vector<std::string>&,
                           const ChildLimits&) {
  return base::Fail(Error("proceso: aún no disponible"));
}

}  // namespace vestrano::sys
