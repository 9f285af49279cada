// Runs the built program the way an operator does: words on the command line,
// answers on standard input, the console's text and the exit code checked.
// Driving a child process needs the POSIX process calls; the program's
// Windows build is tested by running the same words under its own console.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tavro-vestrano/program_posix_test.h"

namespace {

using vestrano::cmd::programtest::Outcome;
using vestrano::cmd::programtest::RunOptions;

const std::string kPrompt = "\nPresiona Enter para cerrar...";

// A copy of the program in a folder of its own, so that the "config.ini"
// beside it is what the test puts there (nothing, here).
class Program : public vestrano::cmd::programtest::ProgramCopy {
 public:
  Program() : ProgramCopy(VESTRANO_PROGRAM, "entry-test") {}
};

TEST(Entry, Words) {
  const std::string kUnknown =
      " (usa: instalar, alta, desinstalar, ejecutar, estado, version)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  const std::vector<Case> cases = {
      {{"version"}, "tavro-vestrano 0.2.1\n", 0},
      {{"version", "otra", "cosa"}, "tavro-vestrano 0.2.1\n", 0},
      {{"Version"}, "ERROR: comando desconocido \"Version\"" + kUnknown, 1},
      {{"version "}, "ERROR: comando desconocido \"version \"" + kUnknown, 1},
      {{"ayuda", "version"}, "ERROR: comando desconocido \"ayuda\"" + kUnknown, 1},
      {{"-h"}, "ERROR: comando desconocido \"-h\"" + kUnknown, 1},
      {{"año"}, "ERROR: comando desconocido \"año\"" + kUnknown, 1},
  };
  Program prog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Input is there to be read, but a word never pauses.
    Outcome o = prog.Run(c.args, "\n");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.code, c.code);
  }
}

// Without a word (or with an empty one) the installer runs, as the service is
// not installed; it fails here, as nothing lies beside the program, and the
// window waits for Enter after the error line.
TEST(Entry, NoWordPausesAfterTheError) {
  Program prog;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}, {"", "version"}}) {
    for (const char* input : {"", "\n", "más\nfin\n"}) {
      SCOPED_TRACE("args " + std::to_string(args.size()) + " input " + std::string(input));
      Outcome o = prog.Run(args, input);
      EXPECT_TRUE(o.out.ends_with(kPrompt)) << o.out;
      const std::string before = o.out.substr(0, o.out.size() - kPrompt.size());
      EXPECT_TRUE(before.ends_with("\n")) << o.out;
      EXPECT_NE(before.rfind("ERROR: "), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.code, 1);
    }
  }
}

// Ctrl+C (SIGINT) or Ctrl+Break (SIGQUIT here) ends the waiting process at
// once with exit code 2 and no message.
TEST(Entry, InterruptDuringThePauseEndsWithTwo) {
  Program prog;
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    RunOptions run;
    run.signal_after = kPrompt;  // standard input stays open
    run.signal = sig;
    Outcome o = prog.Run({}, run);
    EXPECT_TRUE(o.out.ends_with(kPrompt)) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.code, 2);
  }
}

// The service role taken without the service manager's start: the runner
// fails and its error goes to standard error, with no pause and nothing read.
TEST(Entry, ServiceRunnerFailureIsFatal) {
  Program prog;
  Outcome o = prog.Run({}, "", {"TAVRO_VESTRANO_SERVICE=OtroServicio"});
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("ERROR: ")) << o.err;
  EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_EQ(o.code, 1);
}

}  // namespace
