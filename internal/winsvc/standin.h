// The POSIX stand-in service manager, shared by its two source files.
//
// Services are registered as files in one registry folder, the value of
// TAVRO_VESTRANO_SERVICES or by default /var/lib/tavro-vestrano-services:
//   <name>.service     the registration, "key=value" lines (name, display,
//                      description, command, type, start, error_control,
//                      account, failure_reset_seconds, failure_restarts_ms)
//   <name>.status      the last status report: state, accepts, exit, pid lines
//   <name>.supervisor  the pid of the supervisor while the service is started
//   <name>.deleted     present while a running service waits for its deletion
// A started service runs under a supervisor process that restarts it as its
// failure actions say. The service process gets TAVRO_VESTRANO_SERVICE set to
// its name and TAVRO_VESTRANO_SERVICES to the registry folder; its stop control
// is SIGTERM and its interrogate control SIGUSR1.
// TAVRO_VESTRANO_RESTART_DELAY_MS, when set at the start, replaces every
// registered restart delay (tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/winsvc/api.h"

namespace vestrano::winsvc::standin {

constexpr const char* kRegistryEnv = "TAVRO_VESTRANO_SERVICES";
constexpr const char* kMarkerEnv = "TAVRO_VESTRANO_SERVICE";
constexpr const char* kRestartDelayEnv = "TAVRO_VESTRANO_RESTART_DELAY_MS";
constexpr const char* kDefaultRegistry = "/var/lib/tavro-vestrano-services";

// The platform's wording of the errors the stand-in reports.
base::Error errAccessDenied();
base::Error errServiceExists();
base::Error errNoService();
base::Error errMarkedForDelete();
base::Error errAlreadyRunning();
base::Error errNotActive();
base::Error errCannotAccept();
base::Error errInvalidControl();
base::Error errNoResponse();
base::Error errNotConnected();
base::Error errInvalidName();
base::Error errInvalidParameter();

struct Paths {
  std::string dir;
  std::string service, status, supervisor, deleted;
};
// The registry folder as an absolute path.
std::string RegistryDir();
Paths PathsOf(const std::string& dir, const std::string& name);
bool ValidName(const std::string& name);

struct Registration {
  std::string name, display, description, command;
  int64_t failure_reset_seconds = 0;
  std::vector<int64_t> failure_restarts_ms;
};
std::string Serialize(const Registration& r);
Registration Parse(const std::string& text);

struct StatusRecord {
  Status status;
  int64_t pid = 0;  // the service process that reported it; 0 for none
};
std::string SerializeStatus(const StatusRecord& s);
StatusRecord ParseStatus(const std::string& text);

base::Expected<std::string> ReadFile(const std::string& path);
// Writes through a sibling file and a rename.
base::Error WriteFileAtomic(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
bool Alive(int64_t pid);

// The status as the manager sees it: the last report, corrected when the
// process that made it is gone.
Status EffectiveStatus(const Paths& p);
bool SupervisorAlive(const Paths& p);

// Splits a command line: blanks and tabs separate, double quotes group.
std::vector<std::string> SplitCommandLine(const std::string& line);

// Starts the registered service under a new supervisor and waits until its
// process has connected.
base::Error StartService(const Paths& p, const Registration& r);

}  // namespace vestrano::winsvc::standin
