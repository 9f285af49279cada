// RunSelf on POSIX: fork and execve of the program's own executable, its
// standard output a pipe read here against the deadline.
//
// Everything the child needs (argument and environment arrays, descriptors)
// is made before fork: between fork and execve the child of a multi-threaded
// process may only make async-signal-safe calls. Every descriptor is opened
// close-on-exec, so that the child (and the child of another thread forking
// at the same moment) takes along nothing but its three standard streams.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <chrono>

#include "internal/sys/sys.h"

extern char** environ;

namespace vestrano::sys {

namespace {

using Clock = std::chrono::steady_clock;

Error procError(std::string_view what, int err) {
  char buf[256];
  std::string text("proceso: ");
  text += what;
  text += ": ";
  text += strerror_r(err, buf, sizeof buf);  // GNU: returns the text
  return Error(std::move(text));
}

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard streams (a process started with one
// of them closed gets it from pipe or open): the child's dup2 onto 0, 1 and 2
// must never meet one of its own sources there.
bool aboveStd(Fd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

std::string seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

std::string endText(int status) {
  if (WIFEXITED(status)) return "terminó con el código " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return "terminó por la señal " + std::to_string(sig) + " (" + (name ? name : "?") + ")";
  }
  return "terminó con el estado " + std::to_string(status);
}

pid_t waitRetry(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

enum class State { kRunning, kEnded, kGone };

// Whether the child has ended, leaving it unreaped (a zombie), so that its
// process group, named by its pid, cannot be taken by another process yet.
// kGone: it is no child any more (reaped elsewhere, or SIGCHLD ignored).
State stateOf(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == ECHILD ? State::kGone : State::kRunning;
  return info.si_pid == pid ? State::kEnded : State::kRunning;
}

// A descriptor that polls readable when the child ends (Linux 5.3 on); -1
// where there is none, and the end is then looked for at short intervals.
int pidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

// Closes the descriptors from first to last (inclusive; last < 0: all
// from first on, up to max_fd where they must be closed one by one).
// Async-signal-safe.
void closeFrom(int first, int last, int max_fd) {
  if (last >= 0 && first > last) return;
#ifdef SYS_close_range
  const unsigned to = last < 0 ? ~0u : static_cast<unsigned>(last);
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), to, 0u) == 0) return;
#endif
  if (last < 0) last = max_fd;
  for (int fd = first; fd <= last; ++fd) ::close(fd);
}

// The child between fork and execve: async-signal-safe calls only. Reports
// the errno of what failed on report and ends.
[[noreturn]] void childSide(const char* exe, char* const* argv, char* const* envp, int out,
                            int null_fd, int report, rlim_t memory_bytes, int max_fd, pid_t parent) {
  // Signal handlers of the parent must not run here; the ignored ones would
  // stay ignored across execve. The mask comes from the parent, all blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int step = 0;
  auto fail = [&]() {
    int err[2] = {step, errno};
    ssize_t ignored = ::write(report, err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  // A group of its own: the kill at the time limit takes whatever it started.
  if (::setpgid(0, 0) != 0) fail();
#ifdef __linux__
  // Killed with the agent, as the job ends it on Windows: a reader left
  // running after the agent has gone answers nobody. The parent may have
  // ended before this call.
  ++step;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  ++step;
  struct rlimit mem {};
  mem.rlim_cur = mem.rlim_max = memory_bytes;
  if (::setrlimit(RLIMIT_AS, &mem) != 0) fail();
  struct rlimit core {};  // a crashing reader leaves no core file
  ::setrlimit(RLIMIT_CORE, &core);
  ++step;
  if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null_fd, 2) < 0) fail();
  // Descriptors that other code opened without close-on-exec (a library's
  // socket) stay out of the child too; only the report stays until execve.
  closeFrom(3, report - 1, max_fd);
  closeFrom(report + 1, -1, max_fd);
  ++step;
  ::execve(exe, argv, envp);
  fail();
  ::_exit(127);  // not reached
}

const char* const kSteps[] = {"setpgid", "prctl", "setrlimit", "dup2", "exec"};

}  // namespace

Expected<ChildEnd> RunSelf(const std::string& env_name, const std::string& env_value,
                           const std::vector<std::string>& args, const ChildLimits& limits) {
  auto exe = ExecutablePath();
  if (!exe) return base::Fail(base::Wrap("proceso", exe.error()));

  // Arguments and environment, built before fork.
  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(*exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string prefix = env_name + "=";
  std::string own = prefix + env_value;
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    envp.push_back(*e);
  }
  envp.push_back(own.data());
  envp.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(procError("pipe", errno));
  Fd out_r(p[0]), out_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(procError("pipe", errno));
  Fd report_r(p[0]), report_w(p[1]);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return base::Fail(procError("/dev/null", errno));
  if (!aboveStd(out_w) || !aboveStd(null_fd)) return base::Fail(procError("fcntl", errno));

  // The memory limit cannot exceed the hard limit the process already has;
  // the highest descriptor the child may have inherited.
  struct rlimit lim {};
  rlim_t memory = static_cast<rlim_t>(limits.memory_bytes);
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_max != RLIM_INFINITY) memory = std::min(memory, lim.rlim_max);
  int max_fd = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20)) - 1;
  }

  // No signal is handled in the child before its handlers are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const Clock::time_point start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    childSide(exe->c_str(), argv.data(), envp.data(), out_w.get(), null_fd.get(), report_w.get(),
              memory, max_fd, parent);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Fail(procError("fork", fork_err));
  ::setpgid(pid, pid);  // also here, so that a kill right away takes the group; may fail once exec'd
  out_w.reset();
  null_fd.reset();
  report_w.reset();

  // The report pipe closes at execve; before that, a failure reports itself.
  int err[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report_r.get(), err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    waitRetry(pid, &status);
    const int step = std::clamp(err[0], 0, static_cast<int>(std::size(kSteps)) - 1);
    std::string what = kSteps[step];
    if (step == 4) what += " " + *exe;
    return base::Fail(procError(what, err[1]));
  }

  ChildEnd end;
  Fd pid_fd(pidFd(pid));
  const Clock::time_point deadline = start + limits.time;
  bool pipe_open = true;
  State state = State::kRunning;
  char buf[16384];
  auto take = [&](size_t count) {
    if (end.out.size() < limits.max_output) {
      end.out.append(buf, std::min(count, limits.max_output - end.out.size()));
    }
  };
  while (state == State::kRunning) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2];
    int nfds = 0;
    if (pipe_open) fds[nfds++] = {out_r.get(), POLLIN, 0};
    if (pid_fd.get() >= 0) fds[nfds++] = {pid_fd.get(), POLLIN, 0};
    // Without a pid descriptor the end is looked for every 20 ms.
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    if (pid_fd.get() < 0) wait_ms = std::min(wait_ms, 20);
    int r = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (r < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; kill it
    if (pipe_open && r > 0 && fds[0].revents != 0) {
      ssize_t got = ::read(out_r.get(), buf, sizeof buf);
      if (got > 0) {
        take(static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipe_open = false;
      }
    }
    state = stateOf(pid);
  }

  if (state != State::kRunning) {
    // What it wrote before it ended is in the pipe: take it, without waiting
    // for a process it may have left behind that still holds the pipe.
    if (state == State::kEnded) ::kill(-pid, SIGKILL);
    if (pipe_open) {
      ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
      ssize_t got;
      while ((got = ::read(out_r.get(), buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) take(static_cast<size_t>(got));
      }
    }
  } else {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case its group was not made
  }
  int status = 0;
  const bool reaped = waitRetry(pid, &status) == pid;
  if (state == State::kRunning) {
    end.timed_out = true;
    end.how = "superó el límite de tiempo de " + seconds(limits.time);
    return end;
  }
  if (!reaped) {
    end.how = std::string("terminó sin estado conocido: ") + strerror_r(errno, buf, sizeof buf);
    return end;
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : 0;
  end.how = endText(status);
  return end;
}

void QuietCrashes() {}

}  // namespace vestrano::sys
