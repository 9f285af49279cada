/*
 * Requests is a mutex-guarded queue: Send and Interrupt change state under the lock, then wake all
 * waiters; Receive drains queued requests before honouring an interrupt.
 */
#include "internal/winsvc/api.h"

namespace vestrano::winsvc {

void Requests::Send(const ChangeRequest& r) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> Requests::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty() || interrupted_; });
  if (queue_.empty()) return std::nullopt;
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

void Requests::Interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

}  // namespace vestrano::winsvc
