/*
 * Loads the station's config.ini: forEachLine splits the byte stream into numbered lines, parse
 * turns them into a lower-case key map, build fills a Config with defaults, resolved paths and
 * integers and then runs validate. LoadIn opens the file and, when it is missing, falls back to
 * its ".tmp" twin, keeping the original name and folder for Path and path resolution. ReadsBack
 * runs parse over a single synthetic line to check that a value would come back unchanged.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "internal/sys/sys.h"

#ifndef VESTRANO_TAVRO_URL
#define VESTRANO_TAVRO_URL "https://tavro-view.example"
#endif

namespace vestrano::config {

namespace text = base::text;
namespace path = base::path;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Enforced on both AE titles by validate.
constexpr int kMaxAETitle = 16;

// Applied to every line, not only the first, before trimming.
std::string_view dropBOM(std::string_view line) {
  if (text::HasPrefix(line, kBOM)) line.remove_prefix(kBOM.size());
  return line;
}

struct IntKey {
  const char* key;
  int def;
  int Config::*dest;
};
// build walks this table in order, so the first bad integer in table order is the one reported;
// dest points at the Config field that receives the value.
constexpr std::array<IntKey, 4> kIntKeys = {{
    {"sondeo_segundos", 15, &Config::PollSeconds},
    {"lecturas_estables", 2, &Config::StableChecks},
    {"pausa_estudio_minutos", 10, &Config::GroupQuietMinutes},
    {"reintento_max_minutos", 30, &Config::RetryMaxMinutes},
}};

// Splits the input into lines (LF ends a line, a CR before it or at the end
// of the input is dropped) and hands each to fn; stops at fn's first error.
template <typename Fn>
base::Error forEachLine(const Reader& read, Fn fn) {
  // line persists across reads, so a line split between two 8192-byte chunks is joined.
  std::string line;
  char buf[8192];
  int number = 0;
  for (;;) {
    base::Expected<size_t> got = read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    for (size_t i = 0; i < *got; ++i) {
      if (buf[i] != '\n') {
        // Checked before appending, so a line may hold exactly kMaxLine bytes, a trailing CR
        // included, and the next byte fails the load.
        if (line.size() == kMaxLine) return base::Error("config.ini: línea demasiado larga");
        line += buf[i];
        continue;
      }
      // Only a CR right before LF is dropped; a CR inside the line stays and becomes part of the
      // value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank and comment lines are counted too, so the number matches the line in an editor; the
      // first line is 1.
      if (base::Error err = fn(++number, line); err.failed()) return err;
      line.clear();
    }
  }
  // The last line without LF; an input that ends with LF has no further line.
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    return fn(++number, line);
  }
  return {};
}

}  // namespace

base::Expected<KeyMap> parse(const Reader& read) {
  KeyMap keys;
  base::Error err = forEachLine(read, [&keys](int number, std::string_view raw) -> base::Error {
    // A file saved in a legacy code page would load its accented paths as
    // other text and point at folders that do not exist.
    if (!text::ValidUTF8(raw)) {
      return base::Errorf("config.ini línea %d: no es UTF-8 (guárdalo como UTF-8)", number);
    }
    std::string_view line = text::TrimSpace(dropBOM(raw));
    // Comment markers count only at the start of the trimmed line; a # after a value stays in the
    // value.
    if (line.empty() || line.front() == '#' || line.front() == ';') return {};
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return base::Errorf("config.ini línea %d: falta clave=valor", number);
    }
    std::string key = text::ToLower(text::TrimSpace(line.substr(0, eq)));
    std::string_view value = text::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // A repeated key keeps its last value.
    keys[std::move(key)] = std::string(value);
    return {};
  });
  if (err.failed()) return base::Fail(std::move(err));
  return keys;
}

std::string orDefault(const KeyMap& keys, const std::string& key, const std::string& def) {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.empty()) return def;
  return it->second;
}

// Does not check that the first character is a letter; any character followed by ":\" or ":/"
// counts.
bool isWindowsAbs(std::string_view p) {
  if (text::HasPrefix(p, "\\\\")) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string resolve(const std::string& base, const std::string& p, path::Flavor f) {
  if (p.empty() || path::IsAbs(p, f) || isWindowsAbs(p)) return p;
  return path::Join(base, p, f);
}

// Parses by hand so that blanks, a lone sign, or any non-digit fail instead of being partly read.
base::Expected<int> intOr(const KeyMap& keys, const std::string& key, int def) {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.empty()) return def;
  std::string_view v = it->second;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  auto bad = [&key] { return base::Fail(base::Errorf("config.ini: %s debe ser un número entero", key)); };
  if (v.empty()) return bad();
  // The negative limit is one larger so "-2147483648" fits; checking after every digit keeps n
  // below about 2.2e10, far inside int64.
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
    if (n > limit) return bad();
  }
  return static_cast<int>(negative ? -n : n);
}

base::Expected<Config> build(const KeyMap& keys, const std::string& base, path::Flavor f) {
  Config c;
  c.TavroURL = orDefault(keys, "tavro", VESTRANO_TAVRO_URL);
  c.SourceID = orDefault(keys, "estacion", "");
  c.WatchDir = resolve(base, orDefault(keys, "carpeta", ""), f);
  c.DataDir = resolve(base, orDefault(keys, "datos", kDefaultDataDir), f);
  c.Server = orDefault(keys, "servidor", "");
  c.CalledAE = orDefault(keys, "ae_destino", "TAVRO_STORE");
  c.CallingAE = orDefault(keys, "ae_origen", "TAVRO_VESTRANO");
  c.CertFile = resolve(base, orDefault(keys, "certificado", "certs/cliente.crt"), f);
  c.KeyFile = resolve(base, orDefault(keys, "llave", "certs/cliente.key"), f);
  c.CAFile = resolve(base, orDefault(keys, "ca", "certs/receptor-ca.crt"), f);
  // Compared after trimming and quote removal but case-sensitively: "SI" leaves TLS on.
  c.AllowInsecure = orDefault(keys, "sin_tls", "") == "si";
  c.GroupBy = orDefault(keys, "agrupar", "carpeta");
  // Upper-cased after the default is chosen, so an empty value yields "OT".
  c.Modality = text::ToUpper(orDefault(keys, "modalidad", "OT"));
  for (const IntKey& k : kIntKeys) {
    base::Expected<int> v = intOr(keys, k.key, k.def);
    if (!v) return base::Fail(v.error());
    c.*k.dest = *v;
  }
  if (base::Error err = c.validate(); err.failed()) return base::Fail(std::move(err));
  return c;
}

// Both missing required keys are reported together, as "faltan estacion, carpeta", before any
// other rule is checked.
base::Error Config::validate() const {
  std::string missing;
  for (auto [name, val] : {std::pair{"estacion", &SourceID}, std::pair{"carpeta", &WatchDir}}) {
    if (!val->empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) return base::Errorf("config.ini: faltan %s", missing);
  if (GroupBy != "carpeta" && GroupBy != "tiempo") {
    return base::Errorf("config.ini: agrupar debe ser %q o %q", "carpeta", "tiempo");
  }
  if (CalledAE.size() > kMaxAETitle || CallingAE.size() > kMaxAETitle) {
    return base::Errorf("config.ini: los AE Title tienen máximo %d caracteres", kMaxAETitle);
  }
  if (PollSeconds < 1 || StableChecks < 1 || GroupQuietMinutes < 1 || RetryMaxMinutes < 1) {
    return base::Error("config.ini: los tiempos y lecturas deben ser mayores que cero");
  }
  return {};
}

// Only existence is checked, through sys::Stat; the message names the missing file's base name,
// not its full path.
base::Error Config::ReadyToSend() const {
  if (Server.empty()) {
    return base::Error("falta dar de alta la estación: ejecuta 'tavro-vestrano.exe alta'");
  }
  if (AllowInsecure) return {};
  for (const std::string* file : {&CertFile, &KeyFile, &CAFile}) {
    if (!sys::Stat(*file)) {
      return base::Errorf("falta dar de alta la estación (no está %s): ejecuta 'tavro-vestrano.exe alta'",
                          path::Base(*file));
    }
  }
  return {};
}

namespace {

// "open <path>: <cause>" from the sys layer gives just the cause, which the
// load's own message puts after the path.
std::string openCause(const base::Error& err, const std::string& file) {
  // When the prefix is absent the whole text is kept.
  std::string_view t = err.text();
  const std::string prefix = "open " + file + ": ";
  if (text::HasPrefix(t, prefix)) t.remove_prefix(prefix.size());
  return std::string(t);
}

// Also used for the twin but given the original file name, so Path names config.ini and relative
// paths resolve against dir either way.
base::Expected<Config> loadFrom(sys::Reader& in, const std::string& file, const std::string& dir) {
  base::Expected<KeyMap> keys = parse([&in](char* buf, size_t n) { return in.Read(buf, n); });
  if (!keys) return base::Fail(keys.error());
  base::Expected<Config> cfg = build(*keys, dir);
  if (cfg) cfg->Path = file;
  return cfg;
}

}  // namespace

// Builds the line in the same "key = value" form the header describes for SetValues and feeds it
// to parse in one read and then 0. A value with a line break, leading or trailing blanks or
// quotes, or an upper-case key fails the single-key or exact-value test.
bool ReadsBack(const std::string& key, const std::string& value) {
  const std::string line = key + " = " + value + "\n";
  size_t at = 0;
  base::Expected<KeyMap> keys = parse([&line, &at](char* buf, size_t n) -> base::Expected<size_t> {
    n = std::min(n, line.size() - at);
    line.copy(buf, n, at);
    at += n;
    return n;
  });
  if (!keys || keys->size() != 1) return false;
  auto it = keys->find(key);
  return it != keys->end() && it->second == value;
}

base::Expected<Config> Load(const std::string& file) { return LoadIn(file, path::Dir(file)); }

base::Expected<Config> LoadIn(const std::string& file, const std::string& dir) {
  base::Expected<sys::Reader> in = sys::Reader::Open(file);
  if (in) return loadFrom(*in, file, dir);
  const std::string cause = openCause(in.error(), file);
  // Only a not-found error triggers the twin; any other open failure is reported at once.
  if (in.error().Is(base::ErrorKind::kNotFound)) {
    // A rewrite stopped between removing the file and renaming its temporary
    // twin over it leaves the whole new text only in the twin.
    const std::string twin = file + ".tmp";
    base::Expected<sys::Reader> tmp = sys::Reader::Open(twin);
    base::Expected<Config> cfg =
        tmp ? loadFrom(*tmp, file, dir) : base::Expected<Config>(base::Fail(tmp.error()));
    if (cfg) return cfg;
    // A twin that is there but does not load says why, or the operator
    // would look for a file that is missing only by name.
    if (!cfg.error().Is(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Errorf("no se pudo abrir %s: %v; la copia %s no carga: %v", file,
                                     cause, twin, cfg.error()));
    }
  }
  return base::Fail(base::Errorf("no se pudo abrir %s: %v", file, cause));
}

}  // namespace vestrano::config
