/*
 * Builds each CSV row from an Entry's fields in header order, quoting a field only when needed,
 * and appends it under the lock through a fresh open of the day's file. whole_ lets consecutive
 * appends to the same file skip reading its end; a failed write clears it, so the next append
 * checks again.
 */
#include <algorithm>
#include <string_view>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/manifest/manifest.h"
#include "internal/sys/sys.h"

namespace vestrano::manifest {
namespace {

constexpr std::string_view kHeader =
    "ts,estacion,archivo,tamano,sha256,study_uid,sop_uid,estado,intentos,error\n";

// Quoted when the field contains a comma, a quote, CR or LF, is exactly "\.", or starts with a
// whitespace character (" a" is quoted, "a b" is not). An empty field is never quoted.
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char32_t first = 0;
  base::text::DecodeRune(field, 0, first);
  return base::text::IsSpace(first);
}

// A field as valid UTF-8, so that the whole file is: bytes that do not decode
// (a name saved by a console in another encoding) become U+FFFD.
void appendField(std::string& out, std::string_view raw) {
  const std::string valid = base::text::ToValidUTF8(raw);
  const std::string_view field = valid;
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  // Inner quotes are doubled: a"b becomes "a""b".
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string row(const std::string& ts, const Entry& e) {
  std::string out;
  out.reserve(256 + e.File.size() + e.Error.size());
  const std::string size = std::to_string(e.Size);
  const std::string attempts = std::to_string(e.Attempts);
  // The order matches kHeader column by column; ts is the UTC moment without fraction.
  const std::string_view fields[] = {ts,       e.Source, e.File,  size,     e.SHA256,
                                     e.StudyUID, e.SOPUID, e.State, attempts, e.Error};
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out += ',';
    appendField(out, fields[i]);
  }
  out += '\n';
  return out;
}

}  // namespace

std::unique_ptr<Writer> NewWriter(const std::string& dir, base::Clock clock) {
  return std::make_unique<Writer>(dir, std::move(clock));
}

std::string Writer::Path(base::Time t) const {
  return base::path::Join(dir_, "manifiesto-" + t.Date() + ".csv");
}

base::Error Writer::Append(const Entry& entry) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();

  if (auto err = sys::MkdirAll(dir_, 0755); err.failed()) return base::Wrap("manifiesto", err);
  const std::string path = Path(now);
  bool is_new = false;
  auto file = sys::AppendFile::Open(path, 0644, &is_new);
  if (!file) return base::Wrap("manifiesto", file.error());

  std::string text;
  if (is_new) {
    text = kHeader;
  } else if (path != whole_ && sys::CutShort(path)) {
    text = "\n";  // the cut row keeps its own line; this one starts whole
  }
  text += row(now.RFC3339UTC(), entry);
  base::Error err = file->Write(text);
  // whole_ is kept only on success, so a partly written row forces the check next time.
  whole_ = err.ok() ? path : std::string();
  return err;
}

}  // namespace vestrano::manifest
