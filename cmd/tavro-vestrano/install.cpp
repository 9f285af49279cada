#include "cmd/tavro-vestrano/commands.h"

namespace vestrano::cmd {

base::Error installService(const std::string&, const std::string&) {
  return base::Error("instalar: todavía no disponible en esta versión");
}

base::Error uninstallService() {
  return base::Error("desinstalar: todavía no disponible en esta versión");
}

}  // namespace vestrano::cmd
