// The console words of the program and the agent's run. main.cpp owns the
// entry and the dispatch; each operation lives in its own file beside it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/notice.h"

namespace vestrano::cmd {

inline constexpr const char* kProgramVersion = "0.2.1";
inline constexpr const char* kServiceName = "TavroVestrano";

// Writes console text as it is (UTF-8).
using Output = std::function<void(std::string_view)>;
// One line of the operator's input without its line end; nullopt at the end of input.
using Input = std::function<std::optional<std::string>()>;

// The word's operation, unchanged error or none.
base::Error runCommand(const std::string& word, const std::string& exe_path,
                       const std::string& cfg_path);

// "alta": the enrollment dialogue (enroll.cpp).
base::Error enrollStation(const std::string& cfg_path);
// "instalar" and the no-word installer (install.cpp).
base::Error installService(const std::string& exe_path, const std::string& cfg_path);
// "desinstalar" (install.cpp).
base::Error uninstallService();
// "estado" and the no-word status (status.cpp).
base::Error printStatus(const std::string& cfg_path);
// "ejecutar": the agent in the foreground until Ctrl+C (serve.cpp).
base::Error foreground(const std::string& cfg_path);
// The agent until stop is raised; console true also echoes the log to the console (serve.cpp).
void serve(const std::string& cfg_path, base::Notice& stop, bool console);

}  // namespace vestrano::cmd
