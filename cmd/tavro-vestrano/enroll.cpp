#include "cmd/tavro-vestrano/commands.h"

namespace vestrano::cmd {

base::Error enrollStation(const std::string&) {
  return base::Error("alta: todavía no disponible en esta versión");
}

}  // namespace vestrano::cmd
