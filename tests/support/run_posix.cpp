/*
 * Runs a program to its end with piped standard streams. Environment builds the child's
 * environment from environ and RunOptions, Pointers turns strings into the null-ended arrays
 * execvpe needs, and Run forks, then in one poll loop feeds input, drains standard output and
 * error and sends the signal once output ends with signal_after. The loop ends only when both
 * output pipes reach end of file; the child is reaped after. Past the deadline the child is killed
 * and Run throws with the output so far.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "tests/support/light.h"

namespace vestrano::testsupport {

namespace {

// With no '=' find gives npos and the whole text is the name.
std::string_view NameOf(std::string_view var) { return var.substr(0, var.find('=')); }

// The test's environment as o changes it.
std::vector<std::string> Environment(const RunOptions& o) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // unset matches by prefix of the whole entry; {"LC_"} drops LC_ALL and LC_CTYPE alike.
    const bool unset = std::ranges::any_of(o.unset, [&](const std::string& p) { return v.starts_with(p); });
    const bool replaced = std::ranges::any_of(o.env, [&](const std::string& s) { return NameOf(s) == NameOf(v); });
    if (!unset && !replaced) vars.emplace_back(v);
  }
  // A name given twice takes its last value.
  for (size_t i = 0; i < o.env.size(); ++i) {
    // Example: env {"A=1", "A=2"}; A=1 has a later match and is skipped, so only A=2 is added.
    const bool again = std::any_of(o.env.begin() + static_cast<std::ptrdiff_t>(i) + 1, o.env.end(),
                                   [&](const std::string& s) { return NameOf(s) == NameOf(o.env[i]); });
    if (!again) vars.push_back(o.env[i]);
  }
  return vars;
}

// The pointers point into the strings' buffers, so strings must stay unchanged and alive until
// exec; exec needs the final null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv, const RunOptions& o) {
  if (argv.empty()) throw std::runtime_error("Run: no program");
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> vars = Environment(o);
  std::vector<std::string> args = argv;
  // vars and args live until Run returns, so these pointers stay valid through execvpe.
  std::vector<char*> envp = Pointers(vars);
  std::vector<char*> argp = Pointers(args);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC closes the child's copies of unused ends at exec; dup2's copies on 0, 1 and 2 do not
  // carry the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    for (int* p : {in, out, err}) CloseFd(p[0]), CloseFd(p[1]);
    throw std::runtime_error("Run: pipe");
  }
  const pid_t pid = fork();
  if (pid < 0) {
    for (int* p : {in, out, err}) CloseFd(p[0]), CloseFd(p[1]);
    throw std::runtime_error("Run: fork");
  }
  if (pid == 0) {
    // Whatever the test runner ignores or blocks, the program gets the
    // signals as a user's shell gives them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Without closing the parent's write ends, the output pipes would never reach end of file and
  // the loop would not end.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  // Non-blocking, so a read or a write larger than the pipe's free space returns what it can
  // instead of stalling the loop.
  for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // With nothing to write and no signal to wait for, the child sees end of input at once.
  if (o.input.empty() && o.signal_after.empty()) CloseFd(in[1]);

  Outcome r;
  size_t written = 0;
  bool signalled = false;
  const auto deadline = Clock::now() + o.timeout;
  char buf[4096];
  while (out[0] >= 0 || err[0] >= 0) {
    // Time left in milliseconds; poll waits at most one second of it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      for (int* fd : {&in[1], &out[0], &err[0]}) CloseFd(*fd);
      waitpid(pid, nullptr, 0);
      throw std::runtime_error(argv[0] + " did not end within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.timeout).count()) +
                               " s; output so far: " + r.out + r.err);
    }
    const bool writing = in[1] >= 0 && written < o.input.size();
    // A descriptor of -1 makes poll skip the standard input entry.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {writing ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) {
      throw std::runtime_error("Run: poll");
    }
    if (fds[2].revents != 0) {
      const ssize_t n = write(in[1], o.input.data() + written, o.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Standard input stays open while signal_after is set, so the child does not see end of
      // input before the signal; EPIPE from a child that stopped reading lands in the first case.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || (written == o.input.size() && o.signal_after.empty())) {
        CloseFd(in[1]);  // all written, or the program stopped reading
      }
    }
    for (auto [i, fd, text] : {std::tuple{0, &out[0], &r.out}, std::tuple{1, &err[0], &r.err}}) {
      if (*fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(*fd, buf, sizeof buf);
      if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(*fd);
      }
    }
    // Checked after each read against all output so far; the signal goes once.
    if (!o.signal_after.empty() && !signalled && r.out.ends_with(o.signal_after)) {
      kill(pid, o.signal);
      signalled = true;
    }
  }
  // Closes standard input if signal_after kept it open.
  CloseFd(in[1]);
  int status = 0;
  // Retried while a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return r;
}

}  // namespace vestrano::testsupport
