/*
 * Implements the agent logger, which stamps each message with local time and writes it under a
 * lock to the file sink, then the console, and the pass timer, which counts firings on a fixed
 * grid from its creation and hands out at most one per Wait. Between checks the timer sleeps
 * through its injected wait, which tests replace with a fake clock.
 */
#include "cmd/tavro-vestrano/agent.h"

#include <chrono>

namespace vestrano::cmd {

AgentLogger::AgentLogger(LineSink file, LineSink console, base::Clock now)
    : file_(std::move(file)), console_(std::move(console)), now_(std::move(now)) {}

void AgentLogger::Log(std::string_view message) {
  std::string line = now_().Local().LogStamp();
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // The lock covers only the sink writes, so lines from several threads never interleave while
  // stamping stays outside it.
  std::lock_guard<std::mutex> lock(mu_);
  // The console shows every line, also while the file cannot be written.
  if (file_) (void)file_(line);
  if (console_) console_(line);
}

PassTimer::PassTimer(base::Duration period, MonoClock mono, StopWait wait)
    : period_(period), mono_(std::move(mono)), wait_(std::move(wait)), t0_(mono_()) {}

int64_t PassTimer::firingsBy(base::Duration t) const {
  if (t < t0_ || period_.count() <= 0) return 0;
  // Integer division floors: with t0 = 0 and a 15 s period, t = 44 s gives firing 2.
  return (t - t0_) / period_;
}

bool PassTimer::Wait(base::Notice& stop) {
  for (;;) {
    if (stop.Raised()) return false;
    int64_t fired = firingsBy(mono_());
    if (fired > taken_) {
      // Every firing since the last take fell into one slot: take it.
      taken_ = fired;
      return true;
    }
    // With taken_ = 2 the next firing is at t0 + 45 s; the loop checks again after the wait, also
    // when the wait returned early.
    base::Duration next = t0_ + period_ * (taken_ + 1);
    base::Duration left = next - mono_();
    if (left.count() > 0 && wait_(stop, left)) return false;
  }
}

base::Duration PassTimer::SteadyNow() {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

bool PassTimer::WaitNotice(base::Notice& stop, base::Duration d) { return stop.WaitFor(d); }

}  // namespace vestrano::cmd
