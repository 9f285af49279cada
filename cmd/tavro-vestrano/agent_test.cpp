#include "cmd/tavro-vestrano/agent.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vestrano::cmd {
namespace {

using base::kSecond;

// A timer on a fake monotonic clock: waiting advances the clock.
struct FakeClock {
  base::Duration now{0};
  PassTimer Timer(base::Duration period) {
    return PassTimer(
        period, [this] { return now; },
        [this](base::Notice& stop, base::Duration d) {
          now += d;
          return stop.Raised();
        });
  }
};

// Runs passes of the given durations and returns the moment each one started.
std::vector<int64_t> PassStarts(base::Duration period, const std::vector<int>& pass_seconds) {
  FakeClock clock;
  PassTimer timer = clock.Timer(period);
  base::Notice stop;
  std::vector<int64_t> starts;
  for (size_t i = 0; i < pass_seconds.size(); ++i) {
    if (i > 0 && !timer.Wait(stop)) break;
    starts.push_back(clock.now / kSecond);
    clock.now += pass_seconds[i] * kSecond;
  }
  return starts;
}

TEST(PassTimer, PeriodCountsFromCreationNotFromPassEnd) {
  EXPECT_EQ(PassStarts(15 * kSecond, {2, 2, 2}), (std::vector<int64_t>{0, 15, 30}));
}

TEST(PassTimer, OverrunKeepsOneFiringAndLosesTheRest) {
  // Firing of 15 s pending when the 40 s pass ends; the one of 30 s is lost.
  EXPECT_EQ(PassStarts(15 * kSecond, {40, 1, 1}), (std::vector<int64_t>{0, 40, 45}));
  EXPECT_EQ(PassStarts(15 * kSecond, {100, 1, 1}), (std::vector<int64_t>{0, 100, 105}));
}

TEST(PassTimer, StopEndsTheWait) {
  FakeClock clock;
  PassTimer timer = clock.Timer(15 * kSecond);
  base::Notice stop;
  stop.Raise();
  EXPECT_FALSE(timer.Wait(stop));
  EXPECT_EQ(clock.now.count(), 0);
}

TEST(PassTimer, RealClockStopDuringWait) {
  PassTimer timer(3600 * kSecond);
  base::Notice stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.Raise();
  });
  EXPECT_FALSE(timer.Wait(stop));
  t.join();
}

TEST(AgentLogger, StampsLinesAndFansOutFileFirst) {
  std::vector<std::string> file, console, order;
  bool file_ok = true;
  base::Time at = base::Time::FromUnix(1710000000, 5, 0);  // 2024-03-09T16:00:00Z
  AgentLogger log([&](std::string_view l) { file.emplace_back(l); order.push_back("archivo"); return file_ok; },
                  [&](std::string_view l) { console.emplace_back(l); order.push_back("consola"); return true; },
                  [&] { return at; });
  log.Log("hola");
  log.Log("ya termina\n");
  file_ok = false;
  log.Log("sin archivo");
  file_ok = true;
  log.Log("de vuelta");
  std::string stamp = at.Local().LogStamp();
  const std::vector<std::string> all = {stamp + " hola\n", stamp + " ya termina\n",
                                        stamp + " sin archivo\n", stamp + " de vuelta\n"};
  EXPECT_EQ(file, all);
  // The console gets every line, also one the file did not take, after the file.
  EXPECT_EQ(console, all);
  EXPECT_EQ(order, (std::vector<std::string>{"archivo", "consola", "archivo", "consola", "archivo",
                                             "consola", "archivo", "consola"}));
}

}  // namespace
}  // namespace vestrano::cmd
