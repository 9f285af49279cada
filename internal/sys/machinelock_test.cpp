/*
 * Tests of MachineLock::TryLock that hold on every platform: one holder per name at a time, a
 * refusal by a holder marked kLocked and starting with "lock <name>: ", the lock kept across a
 * move and freed when its last owner goes, and names outside validName's rule refused with another
 * kind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/sys/sys.h"

namespace vestrano::sys {
namespace {

// A name of this test run alone: parallel runs never meet.
std::string uniqueName(const std::string& what) {
  static std::atomic<int> n{0};
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter keeps two names made within the same clock tick apart.
  return "vestrano-test-" + what + "-" + std::to_string(t) + "-" + std::to_string(++n);
}

TEST(MachineLock, OneHolderPerNameUntilItGoes) {
  const std::string name = uniqueName("uno");
  const std::string other = uniqueName("otro");
  std::optional<MachineLock> first;
  {
    auto got = MachineLock::TryLock(name);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    first.emplace(std::move(*got));
  }
  auto second = MachineLock::TryLock(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::ErrorKind::kLocked)) << second.error().text();
  EXPECT_EQ(second.error().text().rfind("lock " + name + ": ", 0), 0u) << second.error().text();

  // Another name is another lock.
  auto beside = MachineLock::TryLock(other);
  EXPECT_TRUE(beside.has_value());

  // Moved, the lock is still held; gone, it is free again.
  MachineLock moved = std::move(*first);
  first.reset();
  // Resetting the moved-from optional releases nothing: moved still holds the lock.
  EXPECT_FALSE(MachineLock::TryLock(name).has_value());
  { MachineLock gone = std::move(moved); }
  auto again = MachineLock::TryLock(name);
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(MachineLock, NamesOutsideTheRuleAreRefusedAsNoLock) {
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "a\\b", "con blanco", "..", std::string(201, 'a')}) {
    auto got = MachineLock::TryLock(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_FALSE(got.error().Is(base::ErrorKind::kLocked)) << bad;
  }
  // About 16 + up to 19 digits + "-" + 1 or 2 digits + 120, roughly 158 characters, stays under
  // validName's 200, so this long name is still accepted.
  auto longest = MachineLock::TryLock(uniqueName("x") + std::string(120, 'a'));
  EXPECT_TRUE(longest.has_value());
}

}  // namespace
}  // namespace vestrano::sys
