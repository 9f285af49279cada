// The built program as the tests of its words run it: a copy in a temporary
// folder of its own, so that the config.ini beside it is what the test puts
// there, started with words on the command line and answers on standard
// input. The stand-in service manager keeps its registry in the same
// temporary folder, never in the test's environment. POSIX only (child
// processes).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace vestrano::cmd::programtest {

using testsupport::Outcome;
using testsupport::RunOptions;

class ProgramCopy {
 public:
  // program is copied to dir()/tavro-vestrano; dir() is the folder named
  // folder in the temporary folder, or the temporary folder itself.
  ProgramCopy(const std::string& program, const std::string& prefix, const std::string& folder = "")
      : root_(prefix), folder_(folder) {
    std::filesystem::create_directories(dir());
    std::filesystem::copy_file(program, exe());
  }

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path dir() const { return folder_.empty() ? root() : root() / folder_; }
  std::filesystem::path exe() const { return dir() / "tavro-vestrano"; }
  std::filesystem::path registry() const { return root() / "servicios"; }

  // Runs program (the copy when empty) with args: the test's environment
  // without the service manager's settings (TAVRO_VESTRANO_*), with
  // registry() as its registry, then o.env.
  Outcome Run(const std::vector<std::string>& args, RunOptions o, const std::filesystem::path& program = {}) const {
    std::vector<std::string> argv = {(program.empty() ? exe() : program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    o.unset.push_back("TAVRO_VESTRANO_");
    o.env.insert(o.env.begin(), "TAVRO_VESTRANO_SERVICES=" + registry().string());
    return testsupport::Run(argv, o);
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {}) const {
    RunOptions o;
    o.input = input;
    o.env = env;
    return Run(args, o);
  }

 private:
  testsupport::TempDir root_;
  std::string folder_;
};

}  // namespace vestrano::cmd::programtest
