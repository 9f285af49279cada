// The pieces of the agent's run that do not depend on the pipeline: the agent
// logger and the pass timer. serve.cpp puts them together with the pipeline.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/notice.h"
#include "internal/base/time.h"

namespace vestrano::cmd {

// One output of the agent logger: writes the bytes of one line and tells
// whether all of them were written.
using LineSink = std::function<bool(std::string_view line)>;

// The agent's logger: every line is "YYYY/MM/DD HH:MM:SS message" in local
// time, a line feed added when the message lacks one, written in one call.
// The line goes to the log file first and then, when a console is given, to
// the console, whether or not the file took it.
class AgentLogger {
 public:
  AgentLogger(LineSink file, LineSink console, base::Clock now = base::Now);
  void Log(std::string_view message);
  void Logf(std::string_view format, std::initializer_list<base::Arg> args) {
    Log(base::Format(format, args));
  }

 private:
  std::mutex mu_;
  LineSink file_;
  LineSink console_;
  base::Clock now_;
};

// Fires at T0 + k*P (k = 1, 2, ...), T0 being its creation; a firing is kept
// in one pending slot, and one that finds the slot taken is lost.
class PassTimer {
 public:
  // Monotonic time since some fixed point; and a wait for the stop notice
  // bounded by a duration (true when the notice was raised).
  using MonoClock = std::function<base::Duration()>;
  using StopWait = std::function<bool(base::Notice& stop, base::Duration d)>;

  PassTimer(base::Duration period, MonoClock mono = SteadyNow, StopWait wait = WaitNotice);

  // Waits until stop is raised or a firing is pending. True: a firing was
  // taken (the slot is empty again). False: the stop notice.
  bool Wait(base::Notice& stop);

  static base::Duration SteadyNow();
  static bool WaitNotice(base::Notice& stop, base::Duration d);

 private:
  // Index of the last firing at or before t (0 when none yet).
  int64_t firingsBy(base::Duration t) const;

  base::Duration period_;
  MonoClock mono_;
  StopWait wait_;
  base::Duration t0_;
  int64_t taken_ = 0;  // firings up to this index are consumed or lost
};

}  // namespace vestrano::cmd
