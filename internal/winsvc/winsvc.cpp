/*
 * Forwards each public winsvc call to its overload that takes an Api, passing the process-wide
 * PlatformApi(), so the role test, runner and install commands all go through the one platform
 * backend.
 */
#include "internal/winsvc/winsvc.h"

#include "internal/winsvc/control.h"

namespace vestrano::winsvc {

RoleTest IsService() { return IsService(PlatformApi()); }

base::Error Run(const std::string& name, RunFunc run) {
  return Run(PlatformApi(), name, std::move(run));
}

base::Error Install(const std::string& name, const std::string& display,
                    const std::string& description, const std::string& exe_path) {
  return Install(PlatformApi(), name, display, description, exe_path);
}

base::Error Uninstall(const std::string& name) { return Uninstall(PlatformApi(), name); }

bool Installed(const std::string& name) { return Installed(PlatformApi(), name); }

}  // namespace vestrano::winsvc
