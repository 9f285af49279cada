/*
 * Retry helpers for the sender: one repeats a check with a fixed pause up to a count of attempts,
 * the other computes a doubling delay capped at a ceiling.
 */
#include <limits>

#include "internal/send/send.h"

namespace vestrano::send {

base::Error CheckWithRetry(const std::function<base::Error()>& check, int attempts, base::Duration wait,
                           const std::function<void(base::Duration)>& sleep) {
  base::Error err = check();
  for (int made = 1; err.failed() && made < attempts; ++made) {
    sleep(wait);
    err = check();
  }
  return err;
}

base::Duration Backoff(int attempts, base::Duration max) {
  base::Duration d = base::kMinute;
  // Past half the largest count, d jumps to max instead of doubling, so d * 2 cannot overflow even
  // when max is Duration::max().
  constexpr auto half = std::numeric_limits<base::Duration::rep>::max() / 2;
  for (int i = 1; i < attempts && d < max; ++i) {
    d = d.count() > half ? max : d * 2;
  }
  return d > max ? max : d;
}

}  // namespace vestrano::send
