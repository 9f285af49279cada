#include <string>
#include <string_view>
#include <vector>

#include "internal/base/path.h"
#include "internal/sys/sys.h"

namespace vestrano::sys {

namespace path = base::path;

namespace {

bool slash(char c) { return c == '\\' || c == '/'; }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What the system does to a path's elements before it opens it, and a
// "\\?\" path skips: an element ending in one dot loses that dot, and the
// last element (when the path does not end with a separator) loses all its
// trailing dots and blanks. rest: the cleaned path after its volume.
std::string trimElements(std::string_view rest, bool ends_with_separator) {
  std::vector<std::string> elems;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('\\', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) elems.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    std::string& e = elems[i];
    if (i + 1 == elems.size() && !ends_with_separator) {
      while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.pop_back();
    } else if (e.size() >= 2 && e.back() == '.' && e[e.size() - 2] != '.') {
      e.pop_back();
    }
    if (e.empty()) continue;
    out += '\\';
    out += e;
  }
  return out;
}

}  // namespace

std::string LongPath(std::string_view p) {
  // Already a device or NT path ("\\?\", "\\.\", "\??\"): the caller meant it as it is.
  if (p.size() >= 4 && slash(p[0]) && (p[1] == '?' || slash(p[1])) &&
      (p[2] == '?' || p[2] == '.') && slash(p[3])) {
    return std::string(p);
  }
  const bool ends_with_separator = !p.empty() && slash(p.back());
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && slash(p[2])) {
    const std::string clean = path::Clean(p, path::Flavor::kWindows);  // "C:\..."
    std::string out = "\\\\?\\";
    out += clean.substr(0, 2);
    std::string rest = trimElements(std::string_view(clean).substr(2), ends_with_separator);
    out += rest.empty() ? "\\" : rest;
    return out;
  }
  if (p.size() >= 3 && slash(p[0]) && slash(p[1]) && !slash(p[2])) {
    const std::string clean = path::Clean(p, path::Flavor::kWindows);  // "\\host\share..."
    const std::string_view vol = path::VolumeName(clean, path::Flavor::kWindows);
    std::string out = "\\\\?\\UNC\\";
    out += vol.substr(2);
    out += trimElements(std::string_view(clean).substr(vol.size()), ends_with_separator);
    return out;
  }
  return std::string(p);  // relative, or rooted on the current drive
}

}  // namespace vestrano::sys
