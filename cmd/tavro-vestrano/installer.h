// The installer's steps, open to their tests. installService (commands.h) is
// built from these; each prints through an output function and reads the
// operator's answer through an input function, the console's by default.
#pragma once

#include <functional>
#include <string>

#include "cmd/tavro-vestrano/commands.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/sys/sys.h"

namespace vestrano::cmd {

using Sleeper = std::function<void(base::Duration)>;

// Blocks the calling thread for d.
void sleepFor(base::Duration d);

// The configuration ready to send: cfg itself when it already is; otherwise
// after an empty line and the enrollment dialogue, the configuration loaded
// again. The dialogue's error or the reload's error, unchanged.
base::Expected<config::Config> ensureEnrolled(const std::string& cfg_path,
                                              const config::Config& cfg,
                                              const Output& out = sys::WriteOut);

// The installation plan: station, watched folder and receiver with every
// value at column 19, a warning when the watched folder cannot be looked at,
// then an empty line.
void printPlan(const config::Config& cfg, const Output& out = sys::WriteOut);

// Asks question (no line end) and reads one line: yes for "s", "si" or "sí"
// in any case with white space around; anything else, end of input included, is no.
bool confirm(const std::string& question, const Input& in = sys::ReadLine,
             const Output& out = sys::WriteOut);

// Tests the connection to the receiver with the configuration at
// installed_cfg: one check, or up to eight 10 s apart when the enrollment ran
// during this installation (announced first). Prints "OK" or two warning
// lines; never fails.
void checkConnection(const std::string& installed_cfg, bool enrolled_now,
                     const Output& out = sys::WriteOut, const Sleeper& sleep = sleepFor);

}  // namespace vestrano::cmd
