// "estado": the version, whether the service is installed, and the last
// lines of today's manifest as they are in the file.
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>

#include "cmd/tavro-vestrano/commands.h"
#include "cmd/tavro-vestrano/console.h"
#include "internal/base/path.h"
#include "internal/config/config.h"
#include "internal/manifest/manifest.h"
#include "internal/winsvc/winsvc.h"

namespace vestrano::cmd {

namespace {

constexpr size_t kShownLines = 15;
constexpr size_t kMaxLine = 65536;  // a longer line, line end included, ends the reading

// A file open for reading, closed on every way out.
class ReadFile {
 public:
  ~ReadFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  // The cause's error code; 0 when opened.
  int Open(const std::string& p) {
    errno = 0;
#ifdef _WIN32
    std::filesystem::path wide(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
    f_ = _wfopen(wide.c_str(), L"rb");
#else
    f_ = std::fopen(p.c_str(), "rb");
#endif
    if (f_ != nullptr) return 0;
    return errno != 0 ? errno : EIO;
  }
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_ = nullptr;
};

// The last kShownLines lines of f; a CR before the LF is dropped and a last
// line without LF counts. Reading stops silently at a line too long or a
// read failure.
std::deque<std::string> lastLines(std::FILE* f) {
  std::deque<std::string> kept;
  std::string line;
  bool any = false;
  char buf[16384];
  auto keep = [&](std::string l) {
    kept.push_back(std::move(l));
    if (kept.size() > kShownLines) kept.pop_front();
  };
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;  // the end, or a read failure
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
  if (any && !std::ferror(f)) keep(std::move(line));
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
      manifest::NewWriter(base::path::Join(cfg->DataDir, "manifiesto"))->Path(now());
  ReadFile file;
  if (int e = file.Open(today); e != 0) {
    if (e == ENOENT) {
      out("Hoy no se ha detectado ningun archivo.\n");
      return {};
    }
    return base::Errorf("open %s: %s", today, std::generic_category().message(e));
  }
  std::string shown;
  const std::deque<std::string> lines = lastLines(file.get());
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
