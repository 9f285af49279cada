// Notice: a one-shot notice. Raise() once (later calls do nothing); any number
// of threads wait for it, with or without a deadline. Used for the stop and
// done notices of the serve loop and the service.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/time.h"

namespace vestrano::base {

class Notice {
 public:
  void Raise();
  bool Raised() const;
  void Wait() const;
  // True when the notice was raised within d (or before).
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace vestrano::base
