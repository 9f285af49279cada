// The status report of "estado", open to its tests.
#pragma once

#include <string>

#include "cmd/tavro-vestrano/commands.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::cmd {

// printStatus with the clock that names today's manifest and the output.
base::Error printStatusAt(const std::string& cfg_path, const base::Clock& now,
                          const Output& out);

}  // namespace vestrano::cmd
