// A streaming writer for the state file: the layout is fixed and small, so the
// bytes are appended straight from the store's entries into a buffer that is
// handed on whenever it holds about a mebibyte; the whole text is never held.

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/state/snapshot.h"

namespace vestrano::state {
namespace {

constexpr size_t kPiece = 1 << 20;

// Bytes that a JSON string cannot hold as they are, and bytes from 0x80 on,
// which are written as they are only within valid UTF-8.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t plain = 0;
  while (plain < s.size() && !kSpecial[p[plain]]) ++plain;
  if (plain == s.size()) {  // the common case: nothing to escape or check
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  std::string valid;
  const auto high = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  if (std::any_of(s.begin() + static_cast<ptrdiff_t>(plain), s.end(), high) &&
      !base::text::ValidUTF8(s.substr(plain))) {
    valid = base::text::ToValidUTF8(s);
    s = valid;
  }
  // At most six bytes for each byte of s, and the quotes.
  const size_t at = out.size();
  out.resize_and_overwrite(at + 2 + 6 * s.size(), [&](char* buf, size_t) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* w = buf + at;
    *w++ = '"';
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c != '"' && c != '\\') {
        *w++ = ch;
        continue;
      }
      *w++ = '\\';
      switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\n': *w++ = 'n'; break;
        case '\r': *w++ = 'r'; break;
        case '\t': *w++ = 't'; break;
        case '\b': *w++ = 'b'; break;
        case '\f': *w++ = 'f'; break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xf];
      }
    }
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
}

// n as exactly width decimal digits (0 <= n < 10^width).
char* digits(char* p, int64_t n, int width) {
  for (int i = width - 1; i >= 0; --i, n /= 10) p[i] = static_cast<char>('0' + n % 10);
  return p + width;
}

// t as Time::RFC3339Nano writes it, without building a string for the usual
// times (a whole-minute offset within a day, a year of four digits); the
// others, and their errors, are left to it.
base::Error appendTime(std::string& out, const base::Time& t) {
  const int32_t offset = t.Offset();
  if (offset == 0 && t.IsZero()) {  // a NextAttempt never set
    out += "0001-01-01T00:00:00Z";
    return {};
  }
  if (offset % 60 == 0 && offset > -24 * 3600 && offset < 24 * 3600) {
    const base::Civil c = t.ToCivil();
    if (c.year >= 0 && c.year <= 9999) {
      char buf[40];
      char* p = digits(buf, c.year, 4);
      *p++ = '-';
      p = digits(p, c.month, 2);
      *p++ = '-';
      p = digits(p, c.day, 2);
      *p++ = 'T';
      p = digits(p, c.hour, 2);
      *p++ = ':';
      p = digits(p, c.minute, 2);
      *p++ = ':';
      p = digits(p, c.second, 2);
      if (c.nanosecond != 0) {
        *p++ = '.';
        p = digits(p, c.nanosecond, 9);
        while (p[-1] == '0') --p;
      }
      if (offset == 0) {
        *p++ = 'Z';
      } else {
        const int32_t minutes = offset < 0 ? -offset / 60 : offset / 60;
        *p++ = offset < 0 ? '-' : '+';
        p = digits(p, minutes / 60, 2);
        *p++ = ':';
        p = digits(p, minutes % 60, 2);
      }
      out.append(buf, static_cast<size_t>(p - buf));
      return {};
    }
  }
  auto text = t.RFC3339Nano();
  if (!text) return text.error();
  out += *text;
  return {};
}

// A record member's line up to its value: `   "name": ` at record-member depth.
#define MEMBER(name) "   \"" name "\": "

void stringMember(std::string& out, std::string_view head, std::string_view value) {
  out += head;
  appendQuoted(out, value);
  out += ",\n";
}

void integerMember(std::string& out, std::string_view head, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out += head;
  out.append(buf, static_cast<size_t>(end - buf));
  out += ",\n";
}

base::Error timeMember(std::string& out, std::string_view head, const base::Time& t, bool last) {
  out += head;
  out += '"';
  if (auto err = appendTime(out, t); err.failed()) return err;
  out += last ? "\"\n" : "\",\n";
  return {};
}

base::Error appendRecord(std::string& out, const Entry& r) {
  out += "  {\n" MEMBER("sha256");
  if (const Key key = r.key(); key.packed) {
    out += '"';
    appendHex(out, key.bytes);
    out += "\",\n";
  } else {
    appendQuoted(out, key.text);
    out += ",\n";
  }
  stringMember(out, MEMBER("file"), r.file());
  integerMember(out, MEMBER("size"), r.size());
  stringMember(out, MEMBER("state"), r.state());
  if (!r.studyUid().empty()) stringMember(out, MEMBER("studyUid"), r.studyUid());
  if (!r.sopUid().empty()) stringMember(out, MEMBER("sopUid"), r.sopUid());
  if (!r.spoolFile().empty()) stringMember(out, MEMBER("spoolFile"), r.spoolFile());
  integerMember(out, MEMBER("attempts"), r.attempts());
  if (!r.lastError().empty()) stringMember(out, MEMBER("lastError"), r.lastError());
  if (auto err = timeMember(out, MEMBER("nextAttempt"), r.nextAttempt(), false); err.failed()) return err;
  if (auto err = timeMember(out, MEMBER("detectedAt"), r.detectedAt(), true); err.failed()) return err;
  out += "  }";
  return {};
}

#undef MEMBER

}  // namespace

base::Error encodeSnapshot(const std::vector<EntryPtr>& records, const Groups& groups, const Sink& write) {
  std::string out;
  out.reserve(kPiece + 64 * 1024);
  auto handOn = [&](bool last) -> base::Error {
    if (!last && out.size() < kPiece) return {};
    base::Error err = write(out);
    out.clear();
    return err;
  };
  out += "{\n \"records\": ";
  if (records.empty()) {
    out += "null";
  } else {
    out += "[\n";
    for (size_t i = 0; i < records.size(); ++i) {
      if (auto err = appendRecord(out, *records[i]); err.failed()) return err;
      out += i + 1 < records.size() ? ",\n" : "\n";
      if (auto err = handOn(false); err.failed()) return err;
    }
    out += " ]";
  }
  out += ",\n \"groups\": ";
  if (groups.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    size_t i = 0;
    for (const auto& [key, value] : groups) {
      out += "  ";
      appendQuoted(out, key);
      out += ": ";
      appendQuoted(out, value);
      out += ++i < groups.size() ? ",\n" : "\n";
      if (auto err = handOn(false); err.failed()) return err;
    }
    out += " }";
  }
  out += "\n}";
  return handOn(true);
}

}  // namespace vestrano::state
