#include "internal/base/text.h"

#include <utf8proc.h>

namespace vestrano::base::text {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

void encode(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Length of the valid encoding starting at s[i], or 0 when the byte there does
// not start one (stray continuation byte, overlong form, surrogate, above
// U+10FFFF, truncated sequence).
size_t validLen(std::string_view s, size_t i, char32_t& r) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const size_t left = s.size() - i;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = at(i + k);
    if (b < 0x80 || b > 0xBF) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  return n;
}

// The rune that ends s, and its length; an invalid last byte gives
// (U+FFFD, 1).
size_t decodeLast(std::string_view s, char32_t& r) {
  const size_t end = s.size();
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t v;
  size_t n = validLen(s, start, v);
  if (n != 0 && start + n == end) {
    r = v;
    return n;
  }
  r = kRuneError;
  return 1;
}

template <typename Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = validLen(s, i, r);
    if (n == 0) {
      out += s[i];  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    encode(out, map(r));
    i += n;
  }
  return out;
}

char32_t lower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
char32_t upper(char32_t r) {
  // utf8proc gives U+1E9E for ß, which has no one-rune upper case of its own.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Runes that simple case folding puts in one orbit (k, K and the Kelvin sign;
// s, S and the long s; the three sigmas) meet through their upper or lower case.
bool foldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    return a == b;
  }
  char32_t ua = upper(a), ub = upper(b);
  return ua == ub || lower(a) == lower(b) || lower(ua) == lower(ub);
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = validLen(s, i, r);
    if (n == 0 || !IsSpace(r)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty()) {
    char32_t r;
    size_t n = decodeLast(s, r);
    if (!IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLower(std::string_view s) { return mapRunes(s, lower); }

std::string ToUpper(std::string_view s) { return mapRunes(s, upper); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    size_t na = validLen(a, i, ra);
    size_t nb = validLen(b, j, rb);
    if (na == 0 || nb == 0) {
      // Bytes that are not UTF-8 match only the same byte.
      if (na != nb || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (!foldEqual(ra, rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = validLen(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = validLen(s, i, r);
    if (n == 0) {
      encode(out, kRuneError);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  if (i >= s.size()) {
    r = kRuneError;
    return 0;
  }
  size_t n = validLen(s, i, r);
  if (n == 0) {
    r = kRuneError;
    return 1;
  }
  return n;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace vestrano::base::text
