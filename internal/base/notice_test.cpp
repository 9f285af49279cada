/*
 * Tests Notice: timed waits before and after Raise, a repeated Raise, and that one Raise wakes
 * waiters of both kinds.
 */
#include "internal/base/notice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vestrano::base {
namespace {

TEST(Notice, WaitForTimesOutUntilRaised) {
  Notice n;
  EXPECT_FALSE(n.Raised());
  EXPECT_FALSE(n.WaitFor(Duration::zero()));
  // A zero or negative wait is clamped to zero and returns at once.
  EXPECT_FALSE(n.WaitFor(-kSecond));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(n.WaitFor(kMillisecond * 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kMillisecond * 30);

  n.Raise();
  n.Raise();  // a second raise changes nothing
  EXPECT_TRUE(n.Raised());
  EXPECT_TRUE(n.WaitFor(Duration::zero()));
  // WaitFor caps Duration::max at a century, so this does not overflow.
  EXPECT_TRUE(n.WaitFor(Duration::max()));
  n.Wait();
}

TEST(Notice, WakesEveryWaiter) {
  Notice n;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        n.Wait();
        ++woken;
      } else if (n.WaitFor(Duration::max())) {
        ++woken;
      }
    });
  }
  // The pause lets the threads reach their waits; woken staying at 0 shows that none passed early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woken.load(), 0);
  n.Raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace vestrano::base
