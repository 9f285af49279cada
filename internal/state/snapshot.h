// The state file's text: encoding of a snapshot and decoding of one. Internal
// to the store; the layout is fixed byte for byte (one blank of indent per
// level, LF line ends, no newline after the last brace, optional record
// members left out when empty, "records": null when there is none).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/state.h"

namespace vestrano::state {

// One grouping entry as the store's table holds it.
using GroupEntry = std::pair<const std::string, std::string>;

// records sorted by SHA256 and groups sorted by key, both in byte order.
// Fails only when a time cannot be written (a year outside 0..9999).
base::Expected<std::string> encodeSnapshot(const std::vector<const Record*>& records,
                                           const std::vector<const GroupEntry*>& groups);

struct Snapshot {
  std::vector<Record> records;  // in file order, duplicates kept
  std::vector<std::pair<std::string, std::string>> groups;
};

// The error's text is the decoder's message, without context.
base::Expected<Snapshot> decodeSnapshot(std::string_view text);

}  // namespace vestrano::state
