// A streaming writer for the state file: the layout is fixed and small, so the
// bytes are appended straight from the store's entries into a buffer that is
// handed on whenever it holds about a mebibyte; the whole text is never held.

#include <array>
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
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t plain = 0;
  while (plain < s.size() && !kSpecial[p[plain]]) ++plain;
  if (plain == s.size()) {  // the common case: nothing to escape or check
    out.append(s);
    out += '"';
    return;
  }
  std::string valid;
  if (!base::text::ValidUTF8(s.substr(plain))) {
    valid = base::text::ToValidUTF8(s);
    s = valid;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s, start, s.size() - start);
  out += '"';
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

// `   "name": ` at record-member depth.
void appendName(std::string& out, std::string_view name) {
  out += "   \"";
  out += name;
  out += "\": ";
}

void stringMember(std::string& out, std::string_view name, std::string_view value) {
  appendName(out, name);
  appendQuoted(out, value);
  out += ",\n";
}

base::Error timeMember(std::string& out, std::string_view name, const base::Time& t, bool last) {
  appendName(out, name);
  out += '"';
  if (auto err = appendTime(out, t); err.failed()) return err;
  out += last ? "\"\n" : "\",\n";
  return {};
}

base::Error appendRecord(std::string& out, const Entry& r) {
  out += "  {\n";
  appendName(out, "sha256");
  if (const Key key = r.key(); key.packed) {
    out += '"';
    appendHex(out, key.bytes);
    out += '"';
  } else {
    appendQuoted(out, key.text);
  }
  out += ",\n";
  stringMember(out, "file", r.file());
  appendName(out, "size");
  out += std::to_string(r.size());
  out += ",\n";
  stringMember(out, "state", r.state());
  if (!r.studyUid().empty()) stringMember(out, "studyUid", r.studyUid());
  if (!r.sopUid().empty()) stringMember(out, "sopUid", r.sopUid());
  if (!r.spoolFile().empty()) stringMember(out, "spoolFile", r.spoolFile());
  appendName(out, "attempts");
  out += std::to_string(r.attempts());
  out += ",\n";
  if (!r.lastError().empty()) stringMember(out, "lastError", r.lastError());
  if (auto err = timeMember(out, "nextAttempt", r.nextAttempt(), false); err.failed()) return err;
  if (auto err = timeMember(out, "detectedAt", r.detectedAt(), true); err.failed()) return err;
  out += "  }";
  return {};
}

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
