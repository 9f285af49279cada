// The installer's companions and the status report, open to their tests.
// installService, uninstallService and printStatus (commands.h) are built
// from these; each prints through an output function and reads the operator's
// answer through an input function, the console's by default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/sys/sys.h"

namespace vestrano::cmd {

// Writes console text as it is (UTF-8).
using Output = std::function<void(std::string_view)>;
// One line of the operator's input without its line end; nullopt at the end of input.
using Input = std::function<std::optional<std::string>()>;
using Sleeper = std::function<void(base::Duration)>;

// Blocks the calling thread for d.
void sleepFor(base::Duration d);

// Text that came from a server, made safe to print: every control character
// (C0, DEL, C1) and every byte that is not UTF-8 is written as \xNN, one per
// byte, so that no answer can move the cursor, clear the screen or rewrite a
// line already shown. Everything else stays as it is.
std::string screenSafe(std::string_view s);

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

// printStatus with the clock that names today's manifest and the output.
base::Error printStatusAt(const std::string& cfg_path, const base::Clock& now,
                          const Output& out);

}  // namespace vestrano::cmd
