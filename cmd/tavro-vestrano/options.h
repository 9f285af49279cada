// The configuration as the settings of the components it drives, shared by
// the agent's run and the installer's connection test.
#pragma once

#include "internal/config/config.h"
#include "internal/send/send.h"

namespace vestrano::cmd {

// The sender's settings: the receiver, the AE titles and the TLS files.
send::Options sendOptions(const config::Config& cfg);

}  // namespace vestrano::cmd
