#include "internal/sys/sys.h"

namespace vestrano::sys {

// The dynamic loader takes libraries from the system's folders only (no
// folder of the program's own is searched).
Error LimitLibrarySearch() { return Error(); }

}  // namespace vestrano::sys
