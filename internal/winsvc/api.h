// The service API that the service control logic runs on, modelled on the
// Windows calls: connect to the manager, open or create a service, describe
// it, set its failure actions, start, control, query and delete it; run the
// process as a service under the control dispatcher; and the token group test
// of the role. Three implementations: the real calls (winsvc_windows.cpp), a
// POSIX stand-in manager (winsvc_posix.cpp) and a fake for unit tests.
//
// Handles are objects: destroying a Manager or a Service closes its handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::winsvc {

// Service states, with their Windows values.
enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Controls accepted (bit set) and control codes.
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptShutdown = 0x4;
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// One status report. Check point and wait hint are always 0; no
// service-specific exit code is used.
struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  uint32_t exit_code = 0;  // Win32 exit code
  bool operator==(const Status&) const = default;
};

// A control sent to the running service, with the status it last reported.
struct ChangeRequest {
  uint32_t cmd = 0;
  Status current;
};

// The incoming change requests of a running service. The dispatcher sends;
// the service's main receives. Interrupt wakes the receiver for good: once
// the queue is empty, Receive answers nullopt instead of waiting.
class Requests {
 public:
  void Send(const ChangeRequest& r);
  std::optional<ChangeRequest> Receive();
  void Interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool interrupted_ = false;
};

// Where a running service reports its status to the manager.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const Status& s) = 0;
};

// The service's main, called by the dispatcher on a task of its own; returns
// the Win32 exit code, which the dispatcher reports with the stopped state.
using ServiceMain = std::function<uint32_t(Requests& requests, StatusSink& statuses)>;

// What a created service is: own process, automatic start, normal error
// control, no load order group or dependencies, LocalSystem.
struct ServiceConfig {
  std::string name;
  std::string display;
  std::string command_line;
};

// Failure actions: one restart per entry, after its delay; the failure count
// resets after reset_period without failures. No reboot message, no command.
struct FailureActions {
  base::Duration reset_period{0};
  std::vector<base::Duration> restarts;
};

// An open service handle, with full access.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Error SetDescription(const std::string& description) = 0;
  virtual base::Error SetFailureActions(const FailureActions& actions) = 0;
  virtual base::Error Start() = 0;  // no arguments
  // Sends a control; on acceptance the status that came back.
  virtual base::Expected<Status> Control(uint32_t cmd) = 0;
  virtual base::Expected<Status> Query() = 0;
  virtual base::Error Delete() = 0;
};

// A connection to the service control manager, with full access.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Expected<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual base::Expected<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
};

// A group of the process's access token, as far as the role test cares.
enum class TokenGroup { kInteractive, kService, kOther };

class Api {
 public:
  virtual ~Api() = default;
  virtual base::Expected<std::unique_ptr<Manager>> Connect() = 0;
  // Connects the process to the manager as the named service and runs main
  // as described above; returns once the service has stopped, or at once
  // with the error when the process cannot act as that service.
  virtual base::Error Dispatch(const std::string& name, ServiceMain main) = 0;
  // The groups of the process's access token, in the token's order.
  virtual base::Expected<std::vector<TokenGroup>> TokenGroups() = 0;
};

// The platform's implementation (winsvc_windows.cpp or winsvc_posix.cpp).
Api& PlatformApi();

}  // namespace vestrano::winsvc
