#include "cmd/tavro-vestrano/commands.h"

namespace vestrano::cmd {

base::Error printStatus(const std::string&) {
  return base::Error("estado: todavía no disponible en esta versión");
}

}  // namespace vestrano::cmd
