// The service control logic over an Api: the handler that drives a running
// service, and install, uninstall, lookup and role test. The functions of
// winsvc.h call these with PlatformApi(); tests call them with a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/winsvc/api.h"
#include "internal/winsvc/winsvc.h"

namespace vestrano::winsvc {

// The service handler given to the dispatcher. Execute reports start pending,
// starts run on a task of its own, reports running (accepting stop and
// shutdown) and waits: interrogate reports again; stop or shutdown reports
// stop pending, raises the stop notice, waits for run to return and answers
// exit code 0; run ending by itself answers exit code 1 at once.
// The answer is (service-specific flag, always false; Win32 exit code).
class Handler {
 public:
  explicit Handler(RunFunc run) : run_(std::move(run)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Requests& requests,
                                    StatusSink& statuses);

 private:
  RunFunc run_;
};

// The clock and sleep of waitStopped; tests pass their own.
struct Timing {
  base::Clock now = base::Now;
  std::function<void(base::Duration)> sleep;  // empty: the thread sleeps
};

constexpr base::Duration kStopWait = base::kSecond * 20;
constexpr base::Duration kStopPoll = base::kMillisecond * 300;
constexpr base::Duration kRestartDelay = base::kSecond * 60;
constexpr base::Duration kFailureReset = base::kSecond * 86400;
constexpr int kRestarts = 3;

RoleTest IsService(Api& api);
base::Error Run(Api& api, const std::string& name, RunFunc run);
base::Error Install(Api& api, const std::string& name, const std::string& display,
                    const std::string& description, const std::string& exe_path);
base::Error Uninstall(Api& api, const std::string& name, const Timing& timing = {});
bool Installed(Api& api, const std::string& name);

// Waits until the service reports stopped: at most 20 s, querying every 300 ms.
// Gives up silently at the deadline or on a query error.
void waitStopped(Service& service, Status status, const Timing& timing);

// The executable path as a one-argument command line: in double quotes when
// it holds a blank or a tab.
std::string commandLine(const std::string& exe_path);

}  // namespace vestrano::winsvc
