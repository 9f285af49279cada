/*
 * Starts and watches child processes for tests. The constructor forks; the child resets signals,
 * redirects its streams and execs, while the parent keeps the pid. Running reaps without blocking
 * through wait4 and caches the raw status and peak memory, after which Running, Wait and ExitCode
 * read only that cache; Wait() blocks in wait4 instead. The destructor kills a child still running
 * and reaps it, so no zombie remains.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tests/support/light.h"

namespace vestrano::testsupport {

bool WaitFor(const std::function<bool()>& cond, Clock::duration timeout, Clock::duration interval) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One last check after the deadline gives a condition that came true during the final sleep
    // its chance.
    if (Clock::now() >= end) return cond();
    std::this_thread::sleep_for(interval);
  }
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output,
                 const std::vector<std::string>& env)
    : output_(output) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Both sides call setpgid, so the child is in its own group whichever of them runs first.
    setpgid(0, 0);
    // Whatever the test runner ignores or blocks, the child gets Ctrl+C as a user's shell gives it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    // Exit 126 when the output file, /dev/null or the folder fails, 127 when exec fails, so the
    // exit code tells which stage went wrong.
    if (fd < 0 || in < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(126);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // putenv keeps pointers to these strings rather than copies; they stay valid in the child
    // until exec replaces its memory.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for argv[0].
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void Process::Signal(int sig) const { kill(pid_, sig); }

bool Process::Running() {
  if (status_ != -1) return false;
  int st = 0;
  rusage ru{};
  // With WNOHANG, 0 means still running and pid_ means it has ended and is now reaped; the status
  // can be collected only once.
  pid_t r = wait4(pid_, &st, WNOHANG, &ru);
  if (r == pid_) {
    status_ = st;
    peak_kib_ = ru.ru_maxrss;
    return false;
  }
  return r == 0;
}

int Process::ExitCode() const {
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Example: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int Process::Wait(Clock::duration timeout) {
  // WaitFor polls Running every 20 ms; once Running has cached the status, ExitCode decodes it.
  if (!WaitFor([this] { return !Running(); }, timeout)) return -1;
  return ExitCode();
}

int Process::Wait() {
  if (status_ == -1) {
    int st = 0;
    rusage ru{};
    if (wait4(pid_, &st, 0, &ru) != pid_) return -1;
    status_ = st;
    peak_kib_ = ru.ru_maxrss;
  }
  return ExitCode();
}

}  // namespace vestrano::testsupport
