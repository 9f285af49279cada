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
#include "internal/send/send.h"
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

// The checks that the agent makes before it starts watching, run on the
// configuration at installed_cfg, which the service will run with: it loads,
// and the sender can be made from it (certificate and key, the receiver's CA
// and address). Their error, unchanged: a service made on it would stop at
// its start and nothing would start it again.
base::Expected<send::DICOMSender> checkStart(const std::string& installed_cfg);

// Refuses the installation while an agent runs that a new service would
// meet: one started from the folder the installer installs from (cfg, the
// configuration beside it), "el vestrano está en ejecución en esta carpeta;
// detenlo antes de instalar"; or one that watches the folder the installed
// service would watch (installed, the same file as the install folder reads
// it), with the refusal that service would meet.
base::Error checkNotRunning(const config::Config& cfg, const config::Config& installed);

// Tests the connection to the receiver with sender, made by checkStart: one
// check, or up to eight 10 s apart when the enrollment ran during this
// installation (announced first). Prints "OK" or two warning lines: a
// failure of the network itself, which the service retries alone; never fails.
void checkConnection(const send::DICOMSender& sender, bool enrolled_now,
                     const Output& out = sys::WriteOut, const Sleeper& sleep = sleepFor);

}  // namespace vestrano::cmd
