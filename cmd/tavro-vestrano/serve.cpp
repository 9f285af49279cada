#include "cmd/tavro-vestrano/commands.h"

namespace vestrano::cmd {

base::Error foreground(const std::string&) {
  return base::Error("ejecutar: todavía no disponible en esta versión");
}

void serve(const std::string&, base::Notice&, bool) {}

}  // namespace vestrano::cmd
