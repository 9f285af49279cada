#include "internal/base/notice.h"

#include <algorithm>

namespace vestrano::base {

void Notice::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return;
    raised_ = true;
  }
  cv_.notify_all();
}

bool Notice::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void Notice::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Notice::WaitFor(Duration d) const {
  // A deadline further than a century away is as good as none; capping it
  // keeps the clock arithmetic from overflowing.
  constexpr Duration kCentury = kHour * 24 * 366 * 100;
  const auto deadline = std::chrono::steady_clock::now() + std::clamp(d, Duration::zero(), kCentury);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

}  // namespace vestrano::base
