#include <string_view>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "internal/sys/sys.h"

namespace vestrano::config {

namespace text = base::text;

std::string lineKey(std::string_view line) {
  if (text::HasPrefix(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
  line = text::TrimSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return {};
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return text::ToLower(text::TrimSpace(line.substr(0, eq)));
}

FileOps systemFileOps() { return FileOps{}; }

base::Error setValues(const std::string& path, const std::vector<KeyValue>& values,
                      const FileOps& ops) {
  base::Expected<std::string> data = sys::ReadFile(path);
  if (!data) return data.error();
  const std::string_view eol = data->find("\r\n") != std::string::npos ? "\r\n" : "\n";

  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < data->size(); ++i) {
    char c = (*data)[i];
    if (c == '\r' && i + 1 < data->size() && (*data)[i + 1] == '\n') continue;
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(std::move(line));

  std::unordered_set<std::string> written;
  for (std::string& l : lines) {
    const std::string k = lineKey(l);
    if (k.empty()) continue;
    for (const KeyValue& v : values) {
      if (v.Key != k) continue;
      l = v.Key + " = " + v.Value;
      written.insert(v.Key);
    }
  }
  while (!lines.empty() && text::TrimSpace(lines.back()).empty()) lines.pop_back();
  for (const KeyValue& v : values) {
    if (!written.contains(v.Key)) lines.push_back(v.Key + " = " + v.Value);
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line Load would refuse (a bare LF turned CR LF, a long value) must
    // not replace a file that loads.
    if (lines[i].size() + eol.size() - 1 > kMaxLine) {
      return base::Errorf("no se reescribe config.ini: la línea %d tendría más de %d bytes",
                          static_cast<int>(i + 1), static_cast<int>(kMaxLine));
    }
    if (i > 0) out += eol;
    out += lines[i];
  }
  out += eol;

  return sys::ReplaceContent(path, out, {.perm = 0644, .move = ops.move, .remove = ops.remove});
}

base::Error SetValues(const std::string& path, const std::vector<KeyValue>& values) {
  return setValues(path, values, systemFileOps());
}

}  // namespace vestrano::config
