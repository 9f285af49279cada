// POSIX stand-in for the service control manager.
#include <cstdlib>
#include <string>

#include "internal/winsvc/winsvc.h"

namespace vestrano::winsvc {

namespace {
// Set by the stand-in service manager to the name of the service it started.
constexpr const char* kMarkerEnv = "TAVRO_VESTRANO_SERVICE";

std::string marker() {
  const char* v = std::getenv(kMarkerEnv);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

RoleTest IsService() { return RoleTest{.service = !marker().empty(), .err = {}}; }

base::Error Run(const std::string& name, RunFunc run) {
  if (marker() != name) {
    return base::Errorf("el proceso no fue iniciado como el servicio %s", name);
  }
  base::Notice stop;
  run(stop);
  return {};
}

base::Error Install(const std::string& name, const std::string&, const std::string&,
                    const std::string&) {
  return base::Errorf("no se pudo crear el servicio %s: no disponible", name);
}

base::Error Uninstall(const std::string& name) {
  return base::Errorf("el servicio %s no está instalado", name);
}

bool Installed(const std::string&) { return false; }

}  // namespace vestrano::winsvc
