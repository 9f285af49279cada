// Runs the built program the way an operator does: words on the command line,
// answers on standard input, the console's text and the exit code checked.
// Driving a child process needs the POSIX process calls; the program's
// Windows build is tested by running the same words under its own console.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "\nPresiona Enter para cerrar...";

struct Outcome {
  std::string out, err;
  int code = -1;  // exit code, or -signal when a signal ended the process
};

// A copy of the program in a folder of its own, so that the "config.ini"
// beside it is what the test puts there (nothing, here).
class Program {
 public:
  Program() {
    signal(SIGPIPE, SIG_IGN);  // a program that ends early must not end the test
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("entry-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    exe_ = dir_ / "tavro-vestrano";
    fs::copy_file(VESTRANO_PROGRAM, exe_);
  }
  ~Program() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the program with args and env additions ("NAME=value"); writes input
  // to its standard input, then closes it. When interrupt_after is given, the
  // input stays open and sig is sent once standard output ends with that text.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {},
              const std::optional<std::string>& interrupt_after = std::nullopt,
              int sig = SIGINT) const {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
      ADD_FAILURE() << "pipe";
      return {};
    }
    // The environment without the stand-in service manager's settings, with
    // a registry of services of our own (empty: nothing is installed), plus env.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TAVRO_VESTRANO_")) vars.emplace_back(*e);
    }
    vars.push_back("TAVRO_VESTRANO_SERVICES=" + (dir_ / "servicios").string());
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(exe_.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      execve(exe_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    if (!interrupt_after) close(in[1]);

    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    bool out_open = true, err_open = true, interrupted = false;
    char buf[4096];
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
      bool got = false;
      for (auto [fd, open, text] : {std::tuple{out[0], &out_open, &o.out}, std::tuple{err[0], &err_open, &o.err}}) {
        if (!*open) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          text->append(buf, n);
          got = true;
        } else if (n == 0) {
          *open = false;
        }
      }
      if (interrupt_after && !interrupted && o.out.ends_with(*interrupt_after)) {
        kill(pid, sig);
        interrupted = true;
      }
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (out_open || err_open) {
      ADD_FAILURE() << "the program did not end; output so far: " << o.out;
      kill(pid, SIGKILL);
    }
    if (interrupt_after) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return o;
  }

 private:
  fs::path dir_;
  fs::path exe_;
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
    Outcome o = prog.Run({}, "", {}, kPrompt, sig);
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

#endif  // _WIN32
