#include <time.h>

#include "internal/base/time.h"

namespace vestrano::base {

int32_t LocalOffset(int64_t unix_seconds) {
  static_assert(sizeof(time_t) >= 8, "time_t must hold 64-bit seconds");
  // The zone is TZ as the process started with it (or as the last tzset()
  // found it); without TZ, the system's /etc/localtime.
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace vestrano::base
