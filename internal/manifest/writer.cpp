#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/manifest/manifest.h"

namespace vestrano::manifest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "ts,estacion,archivo,tamano,sha256,study_uid,sop_uid,estado,intentos,error\n";

// Paths are UTF-8 text everywhere in the program.
fs::path fsPath(const std::string& p) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

std::string errnoText(int e) {
  return e != 0 ? std::generic_category().message(e) : std::string("error de entrada/salida");
}

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char32_t first = 0;
  base::text::DecodeRune(field, 0, first);
  return base::text::IsSpace(first);
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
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

  std::error_code ec;
  fs::create_directories(fsPath(dir_), ec);
  if (ec) return base::Errorf("manifiesto: mkdir %s: %s", dir_, ec.message());

  const std::string p = Path(now);
  const bool is_new = fs::status(fsPath(p), ec).type() == fs::file_type::not_found;

  errno = 0;
  std::ofstream out(fsPath(p), std::ios::binary | std::ios::app);
  if (!out.is_open()) return base::Errorf("manifiesto: open %s: %s", p, errnoText(errno));
  if (is_new) {
    constexpr auto kMode = fs::perms::owner_read | fs::perms::owner_write |
                           fs::perms::group_read | fs::perms::others_read;
    fs::permissions(fsPath(p), kMode, ec);  // the file's mode is a nicety, never a failure
  }

  std::string text;
  if (is_new) text = kHeader;
  text += row(now.RFC3339UTC(), entry);
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return base::Errorf("write %s: %s", p, errnoText(errno));
  return {};
}

}  // namespace vestrano::manifest
