// winsvc binds the agent to the service control manager. IsService tells the
// entry whether the process was started as the service; Run runs it as the
// service, turning a stop or shutdown control into the stop notice given to
// the run function; Install, Uninstall and Installed create, remove and look
// for the service (used by the console commands).
//
// On Windows this is the service API; on POSIX a stand-in service manager
// with the same behaviour lets the console commands and the service role run
// and be tested here.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/notice.h"

namespace vestrano::winsvc {

// The agent's run: returns once the agent has stopped, after the stop notice
// was raised or on its own.
using RunFunc = std::function<void(base::Notice& stop)>;

struct RoleTest {
  bool service = false;
  base::Error err;  // the test's own failure, reported beside the flag
};

RoleTest IsService();
base::Error Run(const std::string& name, RunFunc run);
base::Error Install(const std::string& name, const std::string& display,
                    const std::string& description, const std::string& exe_path);
base::Error Uninstall(const std::string& name);
bool Installed(const std::string& name);
// The refusal of Install when the service exists: "el servicio %s ya existe;
// desinstálalo primero"; the installer gives it before it copies anything.
base::Error AlreadyExists(const std::string& name);

}  // namespace vestrano::winsvc
