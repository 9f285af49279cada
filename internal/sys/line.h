// Assembling one console line from a source of characters, shared by the
// platform backends of ReadLine.
#pragma once

#include <optional>

namespace vestrano::sys {

// Reads up to and including the first LF; a CR right before it is dropped.
// read(c) gives 1 for a character, 0 at the end of input, -1 on a read error.
// A read error ends the line like the end of input: what was read before it
// counts. Nothing read at all gives nullopt.
template <typename Text, typename Read>
std::optional<Text> AssembleLine(Read read) {
  Text line;
  bool any = false;
  for (;;) {
    typename Text::value_type c{};
    if (read(c) <= 0) break;
    any = true;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace vestrano::sys
