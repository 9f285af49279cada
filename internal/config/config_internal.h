// The steps of Load and SetValues, visible to this folder's tests only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/config/config.h"

namespace vestrano::config {

// Key (lower case) -> value, as parsed; keys no field uses are kept and ignored.
using KeyMap = std::unordered_map<std::string, std::string>;

// Reads up to n bytes into buf; 0 at the end of the input.
using Reader = std::function<base::Expected<size_t>(char* buf, size_t n)>;

// The longest line, its CR included, before its LF.
inline constexpr size_t kMaxLine = 65535;

// The line grammar: key = value lines, comments, blank lines, BOM on any line.
base::Expected<KeyMap> parse(const Reader& read);
// Fills every field but Path from the map, base being the folder of
// "config.ini", and validates the result.
base::Expected<Config> build(const KeyMap& keys, const std::string& base,
                             base::path::Flavor f = base::path::kNative);
// The key's value, or def when the key is absent or its value empty.
std::string orDefault(const KeyMap& keys, const std::string& key, const std::string& def);
// p joined to base and cleaned, unless p is empty or absolute (by the
// flavour's rule or by isWindowsAbs).
std::string resolve(const std::string& base, const std::string& p,
                    base::path::Flavor f = base::path::kNative);
// A Windows absolute path whatever the platform: \\... or X:\ or X:/.
bool isWindowsAbs(std::string_view p);
// One integer key: def when absent or empty, else a signed 32-bit decimal.
base::Expected<int> intOr(const KeyMap& keys, const std::string& key, int def);

// The key of one raw line by the rule of parse, or "" when the line has none.
std::string lineKey(std::string_view line);

// The steps of SetValues' final replace that another program can refuse
// (sys::TwinOptions), replaceable in tests; empty: the system's.
struct FileOps {
  std::function<base::Error(const std::string& from, const std::string& to)> move;
  std::function<base::Error(const std::string& path)> remove;
};
FileOps systemFileOps();
base::Error setValues(const std::string& path, const std::vector<KeyValue>& values,
                      const FileOps& ops);

}  // namespace vestrano::config
