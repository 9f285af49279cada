// The enrollment dialogue's parts ("alta"), open to their tests.
// enrollStation (commands.h) is built from these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/enroll/enroll.h"

namespace vestrano::cmd {

// Text that came from a server, made safe to print: every control character
// (C0, DEL, C1) and every byte that is not UTF-8 is written as \xNN, one per
// byte, so that no answer can move the cursor, clear the screen or rewrite a
// line already shown. Everything else stays as it is.
std::string screenSafe(std::string_view s);

// The computer's name, "PC" when it has none.
std::string hostname();
// "station (host)": the name the station's certificate carries.
std::string stationName(const config::Config& cfg);
// Asks for the one-time code and redeems it at base_url, up to three
// attempts; an empty answer cancels. A refusal is shown and returned made
// screen-safe.
base::Expected<enroll::Response> redeem(const std::string& base_url, const enroll::Identity& id,
                                        const std::string& host);
// The six keys the enrollment writes into config.ini; the TLS files relative
// to the folder of config.ini when they lie inside it.
std::vector<config::KeyValue> enrolledValues(const std::string& cfg_path,
                                             const config::Config& cfg,
                                             const enroll::Response& resp);

}  // namespace vestrano::cmd
