/*
 * Table tests for the capped doubling of Backoff and for the number of checks and sleeps that
 * CheckWithRetry makes.
 */
#include <gtest/gtest.h>

#include "internal/send/send.h"

namespace vestrano::send {
namespace {

using base::kMinute;
using base::kSecond;

// Backoff starts at one minute and doubles once for each attempt after the first: 6 attempts give
// 1, 2, 4, 8, 16 and then 32 minutes, capped at 30. A ceiling below one minute is returned as it
// is, and attempts of zero or less give one minute.
TEST(Backoff, Table) {
  struct Case {
    int attempts;
    base::Duration max;
    base::Duration want;
  } cases[] = {
      {0, 30 * kMinute, kMinute},      {1, 30 * kMinute, kMinute},      {2, 30 * kMinute, 2 * kMinute},
      {3, 30 * kMinute, 4 * kMinute},  {4, 30 * kMinute, 8 * kMinute},  {5, 30 * kMinute, 16 * kMinute},
      {6, 30 * kMinute, 30 * kMinute}, {1000000, 30 * kMinute, 30 * kMinute},
      {3, 3 * kMinute, 3 * kMinute},   {5, 30 * kSecond, 30 * kSecond}, {1, 30 * kSecond, 30 * kSecond},
      {-3, 30 * kMinute, kMinute},
      // A huge ceiling: doubling must stop before it overflows.
      {200, base::Duration::max(), base::Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backoff(c.attempts, c.max).count(), c.want.count()) << "attempts " << c.attempts << " max " << c.max.count();
  }
}

// A check runs once even when attempts is zero or less, and sleeps come only between checks.
// Succeeding on the third check of 8 therefore means 3 checks and 2 sleeps.
TEST(CheckWithRetry, CountsChecksAndSleeps) {
  struct Case {
    int attempts;
    int succeed_on;  // 0: never
    int want_checks;
    int want_sleeps;
    bool want_ok;
  } cases[] = {
      {8, 3, 3, 2, true}, {8, 0, 8, 7, false}, {1, 0, 1, 0, false}, {0, 0, 1, 0, false},
      {-2, 0, 1, 0, false}, {8, 1, 1, 0, true}, {2, 2, 2, 1, true},
  };
  for (const auto& c : cases) {
    int checks = 0, sleeps = 0;
    base::Duration slept{0};
    base::Error err = CheckWithRetry(
        [&] {
          ++checks;
          return checks == c.succeed_on ? base::Error() : base::Errorf("fallo %d", checks);
        },
        c.attempts, 10 * kSecond,
        [&](base::Duration d) {
          ++sleeps;
          slept += d;
        });
    EXPECT_EQ(checks, c.want_checks) << "attempts " << c.attempts;
    EXPECT_EQ(sleeps, c.want_sleeps) << "attempts " << c.attempts;
    EXPECT_EQ(slept.count(), (c.want_sleeps * 10 * kSecond).count());
    EXPECT_EQ(err.ok(), c.want_ok);
    if (!c.want_ok) {
      // On failure the last check's error is returned, so the number in its text equals the count
      // of checks.
      EXPECT_EQ(err.text(), "fallo " + std::to_string(c.want_checks));
    }
  }
}

}  // namespace
}  // namespace vestrano::send
