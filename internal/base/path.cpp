#include "internal/base/path.h"

#include "internal/base/text.h"

namespace vestrano::base::path {

namespace {

bool win(Flavor f) { return f == Flavor::kWindows; }

bool isSlash(char c) { return c == '/' || c == '\\'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only an ASCII letter before the colon makes a drive ("C:"); "1:" or "é:" are names.
bool isDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && asciiLower(p[0]) >= 'a' && asciiLower(p[0]) <= 'z';
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (asciiLower(s[i]) != asciiLower(prefix[i])) {
      return false;
    }
  }
  return true;
}

// Length of the host and share of a UNC path whose host starts at prefix_len.
size_t uncLen(std::string_view p, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (isSlash(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t volumeLen(std::string_view p, Flavor f) {
  if (!win(f)) return 0;
  if (isDrive(p)) return 2;
  if (p.empty() || !isSlash(p[0])) return 0;
  if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLen(p, 8);
  if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") || hasPrefixFold(p, "\\??")) {
    // Device paths: the element after the prefix belongs to the volume.
    if (p.size() == 3) return 3;
    if (p.size() < 4 || !isSlash(p[3])) return 0;
    for (size_t i = 4; i < p.size(); ++i) {
      if (isSlash(p[i])) return i;
    }
    return p.size();
  }
  if (p.size() >= 2 && isSlash(p[1])) return uncLen(p, 2);  // \\server\share
  return 0;
}

std::string fromSlash(std::string s, Flavor f) {
  if (win(f)) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

bool sameWord(std::string_view a, std::string_view b, Flavor f) {
  return win(f) ? text::EqualFold(a, b) : a == b;
}

std::string joinNonEmpty(std::initializer_list<std::string_view> elems, Flavor f) {
  std::string out;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // An element that names the folder itself adds nothing; appended, it
    // would turn a bare share "\\h\s" into its root, or "\\" into "\\.".
    if (!out.empty() && Clean(e, f) == ".") continue;
    if (out.empty()) {
      out = e;
      continue;
    }
    char last = out.back();
    if (win(f) && isSlash(last)) {
      // Never make a UNC path ("\\") out of elements that are not one.
      while (!e.empty() && isSlash(e.front())) e.remove_prefix(1);
      if (out.size() == 1 && hasPrefixFold(e, "??")) out += ".\\";
    } else if (win(f) && out.size() == 2 && isDrive(out)) {
      // "C:" joined with "x" stays relative to that drive's folder: "C:x".
    } else {
      out += Separator(f);
    }
    out += e;
  }
  if (out.empty()) return out;
  return Clean(out, f);
}

}  // namespace

char Separator(Flavor f) { return win(f) ? '\\' : '/'; }

bool IsSeparator(char c, Flavor f) { return c == '/' || (win(f) && c == '\\'); }

std::string_view VolumeName(std::string_view p, Flavor f) { return p.substr(0, volumeLen(p, f)); }

bool IsAbs(std::string_view p, Flavor f) {
  if (!win(f)) return !p.empty() && p[0] == '/';
  size_t l = volumeLen(p, f);
  if (l == 0) return false;
  if (isSlash(p[0]) && isSlash(p[1])) return true;  // UNC or device path
  return p.size() > l && isSlash(p[l]);
}

std::string Clean(std::string_view original, Flavor f) {
  const size_t vol_len = volumeLen(original, f);
  std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    if (vol_len > 0 && isSlash(original[0])) {
      return fromSlash(std::string(original), f);  // a bare UNC or device volume
    }
    return std::string(original) + ".";  // "" or a bare drive "C:"
  }
  const char sep = Separator(f);
  const bool rooted = IsSeparator(p[0], f);
  const size_t n = p.size();
  std::string out;
  out.reserve(n + 2);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(p[r], f)) {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || IsSeparator(p[r + 1], f))) {
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || IsSeparator(p[r + 2], f))) {
      r += 2;  // "..": drop the last element written, when there is one
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w], f)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !IsSeparator(p[r], f); ++r) out += p[r];
    }
  }
  if (out.empty()) out = ".";

  if (win(f) && vol_len == 0 && p.substr(0, out.size()) != out) {
    // Cleaning must not turn a relative path into one with a volume
    // ("a/../c:" is ".\c:", not "c:") nor into a device path ("\??\").
    if (isDrive(out)) out.insert(0, ".\\");
    if (out.size() >= 3 && isSlash(out[0]) && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
  }
  return fromSlash(std::string(original.substr(0, vol_len)) + out, f);
}

std::string Join(std::string_view a, std::string_view b, Flavor f) { return joinNonEmpty({a, b}, f); }

std::string Join(std::string_view a, std::string_view b, std::string_view c, Flavor f) {
  return joinNonEmpty({a, b, c}, f);
}

std::string Dir(std::string_view p, Flavor f) {
  std::string_view vol = VolumeName(p, f);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(p[i - 1], f)) --i;
  std::string dir = Clean(p.substr(vol.size(), i - vol.size()), f);
  if (dir == "." && vol.size() > 2) return fromSlash(std::string(vol), f);  // UNC volume
  return fromSlash(std::string(vol), f) + dir;
}

std::string Base(std::string_view p, Flavor f) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back(), f)) p.remove_suffix(1);
  p.remove_prefix(volumeLen(p, f));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1], f)) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, Separator(f));
  return std::string(p);
}

std::string Ext(std::string_view p, Flavor f) {
  for (size_t i = p.size(); i > 0 && !IsSeparator(p[i - 1], f); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Expected<std::string> Rel(std::string_view base_path, std::string_view target_path, Flavor f) {
  auto fail = [&]() {
    return Fail(Error("Rel: can't make " + std::string(target_path) + " relative to " +
                      std::string(base_path)));
  };
  const char sep = Separator(f);
  std::string_view base_vol = VolumeName(base_path, f);
  std::string_view targ_vol = VolumeName(target_path, f);
  // "\\h\" is a host with an empty share name: no share to be relative in.
  if ((!base_vol.empty() && isSlash(base_vol.back())) ||
      (!targ_vol.empty() && isSlash(targ_vol.back()))) {
    return fail();
  }
  const std::string base_clean = Clean(base_path, f);
  const std::string targ_clean = Clean(target_path, f);
  if (sameWord(targ_clean, base_clean, f)) return std::string(".");
  std::string_view base = std::string_view(base_clean).substr(base_vol.size());
  std::string_view targ = std::string_view(targ_clean).substr(targ_vol.size());
  std::string root(1, sep);
  if (base == ".") {
    base = "";
  } else if (base.empty() && base_vol.size() > 2) {
    base = root;  // \\host\share is the root of its share
  }
  if (targ == ".") targ = "";  // so that "a" to "" is "..", not "../."
  const bool base_slashed = !base.empty() && base[0] == sep;
  const bool targ_slashed = !targ.empty() && targ[0] == sep;
  // The volumes are compared as written, with either slash.
  if (base_slashed != targ_slashed || !sameWord(fromSlash(std::string(base_vol), f),
                                                fromSlash(std::string(targ_vol), f), f)) {
    return fail();
  }
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!sameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), f)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Elements of base are left: climb out of them, then go down into target.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == sep) {
        out += sep;
        out += "..";
      }
    }
    if (t0 != tl) {
      out += sep;
      out += targ.substr(t0);
    }
    return out;
  }
  // Nothing left of either: a bare share as base and its root "\\h\s\" as
  // target; no relative path joins the one into the other.
  if (t0 >= tl) return fail();
  return std::string(targ.substr(t0));
}

bool Same(std::string_view a, std::string_view b, Flavor f) {
  return sameWord(Clean(a, f), Clean(b, f), f);
}

std::string ToSlash(std::string_view p, Flavor f) {
  std::string out(p);
  if (win(f)) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

}  // namespace vestrano::base::path
