// A streaming writer for the state file: the layout is fixed and small, so the
// bytes are appended directly instead of building a document first.

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/state/snapshot.h"

namespace vestrano::state {
namespace {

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

base::Error appendRecord(std::string& out, const Record& r) {
  out += "  {\n";
  stringMember(out, "sha256", r.SHA256);
  stringMember(out, "file", r.File);
  appendName(out, "size");
  out += std::to_string(r.Size);
  out += ",\n";
  stringMember(out, "state", r.State);
  if (!r.StudyUID.empty()) stringMember(out, "studyUid", r.StudyUID);
  if (!r.SOPUID.empty()) stringMember(out, "sopUid", r.SOPUID);
  if (!r.SpoolFile.empty()) stringMember(out, "spoolFile", r.SpoolFile);
  appendName(out, "attempts");
  out += std::to_string(r.Attempts);
  out += ",\n";
  if (!r.LastError.empty()) stringMember(out, "lastError", r.LastError);
  if (auto err = timeMember(out, "nextAttempt", r.NextAttempt, false); err.failed()) return err;
  if (auto err = timeMember(out, "detectedAt", r.DetectedAt, true); err.failed()) return err;
  out += "  }";
  return {};
}

}  // namespace

base::Expected<std::string> encodeSnapshot(const std::vector<const Record*>& records,
                                           const std::vector<const GroupEntry*>& groups) {
  std::string out;
  // About 550 bytes per record with UIDs and a spool path.
  out.reserve(64 + records.size() * 576 + groups.size() * 96);
  out += "{\n \"records\": ";
  if (records.empty()) {
    out += "null";
  } else {
    out += "[\n";
    for (size_t i = 0; i < records.size(); ++i) {
      if (auto err = appendRecord(out, *records[i]); err.failed()) return base::Fail(err);
      out += i + 1 < records.size() ? ",\n" : "\n";
    }
    out += " ]";
  }
  out += ",\n \"groups\": ";
  if (groups.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    for (size_t i = 0; i < groups.size(); ++i) {
      out += "  ";
      appendQuoted(out, groups[i]->first);
      out += ": ";
      appendQuoted(out, groups[i]->second);
      out += i + 1 < groups.size() ? ",\n" : "\n";
    }
    out += " }";
  }
  out += "\n}";
  return out;
}

}  // namespace vestrano::state
