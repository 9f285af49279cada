// The state file's text: encoding of the store's content and decoding of a
// file, both streaming, without a document in memory. Internal to the store;
// the layout is fixed byte for byte (one blank of indent per level, LF line
// ends, no newline after the last brace, optional record members left out
// when empty, "records": null when there is none).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/entry.h"
#include "internal/state/state.h"

namespace vestrano::state {

using Groups = std::map<std::string, std::string, std::less<>>;

// Takes the next piece of the text; the store writes it to the file.
using Sink = std::function<base::Error(std::string_view)>;

// Hands the text of records (ascending by key) and groups to write in pieces
// of about a mebibyte. Returns write's first error unchanged, or the error of
// a time that cannot be written (a year outside 0..9999); either ends the
// encoding.
base::Error encodeSnapshot(const std::vector<EntryPtr>& records, const Groups& groups, const Sink& write);

// Fills buf with up to n bytes of the file; 0 at its end.
using Source = std::function<base::Expected<size_t>(char* buf, size_t n)>;

struct Snapshot {
  std::vector<EntryPtr> records;  // ascending by key, of a key written twice the later record
  Groups groups;
};

// Reads a state file from read. A failure of read is returned unchanged with
// *read_failed set; any other error's text is the decoder's message, without
// context. Throws std::bad_alloc when memory runs out.
base::Error decodeSnapshot(const Source& read, Snapshot& out, bool* read_failed);

}  // namespace vestrano::state
