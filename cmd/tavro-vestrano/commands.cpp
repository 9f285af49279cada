// The dispatch of the console words.
#include <functional>
#include <string_view>

#include "cmd/tavro-vestrano/commands.h"
#include "internal/sys/sys.h"
#include "internal/winsvc/winsvc.h"

namespace vestrano::cmd {

namespace {

// One console word and the operation it runs; each entry takes both paths, so operations with
// different needs fit one signature.
struct Command {
  std::string_view word;
  std::function<base::Error(const std::string& exe_path, const std::string& cfg_path)> run;
};

// Prints the program name and kProgramVersion on one line; it cannot fail, so it returns the empty
// error.
base::Error printVersion() {
  sys::WriteOut(std::string("tavro-vestrano ") + kProgramVersion + "\n");
  return {};
}

}  // namespace

base::Error runCommand(const std::string& word, const std::string& exe_path,
                       const std::string& cfg_path) {
  // Built once, on the first call; each lambda ignores the path its operation does not take.
  static const Command kCommands[] = {
      {"instalar", [](const std::string& exe, const std::string& cfg) { return installService(exe, cfg); }},
      {"alta", [](const std::string&, const std::string& cfg) { return enrollStation(cfg); }},
      {"desinstalar", [](const std::string&, const std::string&) { return uninstallService(); }},
      {"ejecutar", [](const std::string&, const std::string& cfg) { return foreground(cfg); }},
      {"estado", [](const std::string&, const std::string& cfg) { return printStatus(cfg); }},
      {"version", [](const std::string&, const std::string&) { return printVersion(); }},
  };
  // No word: the status once the service is installed, else the installer.
  if (word.empty()) {
    // With the service already installed, a bare launch shows the report instead of installing
    // again.
    if (winsvc::Installed(kServiceName)) return printStatus(cfg_path);
    return installService(exe_path, cfg_path);
  }
  for (const Command& c : kCommands) {
    // Exact, case-sensitive match, so "Version" falls through to the unknown-word error.
    if (c.word == word) return c.run(exe_path, cfg_path);
  }
  // The usage list in this message names the words of kCommands and must match them.
  return base::Errorf(
      "comando desconocido %q (usa: instalar, alta, desinstalar, ejecutar, estado, version)", word);
}

}  // namespace vestrano::cmd
