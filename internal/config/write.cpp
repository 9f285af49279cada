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

namespace {

// The text a rewrite starts from: the file, or where it is missing its
// temporary twin, which Load reads in its place (the whole new text of a
// rewrite cut short). The file's own error when neither can be read.
base::Expected<std::string> readCurrent(const std::string& path) {
  base::Expected<std::string> data = sys::ReadFile(path);
  if (data || !data.error().Is(base::ErrorKind::kNotFound)) return data;
  if (base::Expected<std::string> twin = sys::ReadFile(path + ".tmp")) return twin;
  return data;
}

// The text of data with the values written in, or the refusal of a line
// that Load would not read.
base::Expected<std::string> rewrite(const std::string& data, const std::vector<KeyValue>& values) {
  const std::string_view eol = data.find("\r\n") != std::string::npos ? "\r\n" : "\n";

  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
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
      return base::Fail(base::Errorf("no se reescribe config.ini: la línea %d tendría más de %d bytes",
                                     static_cast<int>(i + 1), static_cast<int>(kMaxLine)));
    }
    if (i > 0) out += eol;
    out += lines[i];
  }
  out += eol;
  return out;
}

// Whether path can be written, found as it is: opened for appending (which
// changes nothing) or, when missing, made and removed again.
base::Error probeWrite(const std::string& path) {
  bool created = false;
  {
    base::Expected<sys::AppendFile> f = sys::AppendFile::Open(path, 0644, &created);
    if (!f) return f.error();
  }
  if (created) (void)sys::Remove(path);
  return {};
}

}  // namespace

base::Error setValues(const std::string& path, const std::vector<KeyValue>& values,
                      const FileOps& ops) {
  base::Expected<std::string> data = readCurrent(path);
  if (!data) return data.error();
  base::Expected<std::string> out = rewrite(*data, values);
  if (!out) return out.error();
  return sys::ReplaceContent(path, *out, {.perm = 0644, .move = ops.move, .remove = ops.remove});
}

base::Error CheckSetValues(const std::string& path, const std::vector<KeyValue>& values) {
  base::Expected<std::string> data = readCurrent(path);
  if (!data) return data.error();
  if (base::Expected<std::string> out = rewrite(*data, values); !out) return out.error();
  // The rewrite writes the twin, then puts it in the file's place.
  if (base::Error err = probeWrite(path + ".tmp"); err.failed()) return err;
  if (sys::Stat(path)) return probeWrite(path);
  return {};
}

base::Error CompleteRewrite(const std::string& path) {
  if (sys::Stat(path)) return {};
  const std::string twin = path + ".tmp";
  // Only a twin that loads in the file's place stands for it.
  if (!sys::Stat(twin) || !Load(path)) return {};
  return sys::ReplaceFile(twin, path);
}

base::Error SetValues(const std::string& path, const std::vector<KeyValue>& values) {
  return setValues(path, values, systemFileOps());
}

}  // namespace vestrano::config
