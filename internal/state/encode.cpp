// A streaming writer for the state file: the layout is fixed and small, so the
// bytes are appended straight from the store's entries into a buffer that is
// handed on whenever it holds about a mebibyte; the whole text is never held.

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/state/snapshot.h"

namespace vestrano::state {
namespace {

constexpr size_t kPiece = 1 << 20;

void appendQuoted(std::string& out, std::string_view s) {
  std::string valid;
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !base::text::ValidUTF8(s)) {
    valid = base::text::ToValidUTF8(s);
    s = valid;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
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
  auto text = t.RFC3339Nano();
  if (!text) return text.error();
  appendName(out, name);
  out += '"';
  out += *text;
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
