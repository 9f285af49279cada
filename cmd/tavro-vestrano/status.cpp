// "estado": the version, whether the service is installed, and the last
// lines of today's manifest as they are in the file.
#include <deque>
#include <string>

#include "cmd/tavro-vestrano/commands.h"
#include "cmd/tavro-vestrano/status.h"
#include "internal/base/path.h"
#include "internal/config/config.h"
#include "internal/manifest/manifest.h"
#include "internal/sys/sys.h"
#include "internal/winsvc/winsvc.h"

namespace vestrano::cmd {

namespace {

constexpr size_t kShownLines = 15;
constexpr size_t kMaxLine = 65536;  // a longer line, line end included, ends the reading

// The last kShownLines lines of the file; a CR before the LF is dropped and a
// last line without LF counts. Reading stops silently at a line too long or
// a read failure (a last line cut short by the failure is not shown).
std::deque<std::string> lastLines(sys::Reader& file) {
  std::deque<std::string> kept;
  std::string line;
  bool any = false;
  char buf[16384];
  auto keep = [&](std::string l) {
    kept.push_back(std::move(l));
    if (kept.size() > kShownLines) kept.pop_front();
  };
  for (;;) {
    base::Expected<size_t> got = file.Read(buf, sizeof buf);
    if (!got) return kept;
    const size_t n = *got;
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (line.size() + 1 >= kMaxLine) return kept;  // no room left for a line end
        line += buf[i];
        any = true;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      keep(std::move(line));
      line.clear();
      any = false;
    }
  }
  if (any) keep(std::move(line));
  return kept;
}

}  // namespace

base::Error printStatusAt(const std::string& cfg_path, const base::Clock& now,
                          const Output& out) {
  base::Expected<config::Config> cfg = config::Load(cfg_path);
  if (!cfg) return cfg.error();
  const bool installed = winsvc::Installed(kServiceName);
  out(base::Sprintf("tavro-vestrano %s \xC2\xB7 servicio instalado: %s\n", kProgramVersion,
                    installed ? "true" : "false"));

  const std::string today =
      manifest::NewWriter(config::ManifestDir(cfg->DataDir))->Path(now());
  base::Expected<sys::Reader> file = sys::Reader::Open(today);
  if (!file) {
    const bool missing = file.error().Is(base::ErrorKind::kNotFound);
    // A manifest folder that is a file is no absence of today's manifest.
    base::Expected<sys::FileInfo> folder;
    if (missing) folder = sys::Stat(base::path::Dir(today));
    if (missing && (!folder || folder->kind == sys::EntryKind::kDir)) {
      out("Hoy no se ha detectado ningun archivo.\n");
      return {};
    }
    return file.error();
  }
  std::string shown;
  const std::deque<std::string> lines = lastLines(*file);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) shown += "\n";
    shown += lines[i];
  }
  out("Ultimos movimientos de hoy (" + today + "):\n" + shown + "\n");
  return {};
}

base::Error printStatus(const std::string& cfg_path) {
  return printStatusAt(cfg_path, base::Now, sys::WriteOut);
}

}  // namespace vestrano::cmd
