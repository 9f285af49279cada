// The stand-in manager's files and its supervisor process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/sys/sys.h"
#include "internal/winsvc/standin.h"

// Read by StartService to copy the current environment for the service process.
extern char** environ;

namespace vestrano::winsvc::standin {

base::Error errAccessDenied() { return base::Error("Access is denied."); }
base::Error errServiceExists() { return base::Error("The specified service already exists."); }
base::Error errNoService() {
  return base::Error("The specified service does not exist as an installed service.");
}
base::Error errMarkedForDelete() {
  return base::Error("The specified service has been marked for deletion.");
}
base::Error errAlreadyRunning() {
  return base::Error("An instance of the service is already running.");
}
base::Error errNotActive() { return base::Error("The service has not been started."); }
base::Error errCannotAccept() {
  return base::Error("The service cannot accept control messages at this time.");
}
base::Error errInvalidControl() {
  return base::Error("The requested control is not valid for this service.");
}
base::Error errNoResponse() {
  return base::Error(
      "The service did not respond to the start or control request in a timely fashion.");
}
base::Error errNotConnected() {
  return base::Error("The service process could not connect to the service controller.");
}
base::Error errInvalidName() {
  return base::Error("The filename, directory name, or volume label syntax is incorrect.");
}
base::Error errInvalidParameter() { return base::Error("The parameter is incorrect."); }

// An empty variable counts as unset. If the path cannot be made absolute, the folder is returned
// as given; otherwise "reg/../svc" under the working folder /tmp becomes "/tmp/svc".
std::string RegistryDir() {
  const char* v = std::getenv(kRegistryEnv);
  std::string dir = (v != nullptr && *v != '\0') ? v : kDefaultRegistry;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  return abs.lexically_normal().string();
}

// Builds paths without checking the name, so callers check it first with ValidName.
Paths PathsOf(const std::string& dir, const std::string& name) {
  std::string base = dir + "/" + name;
  return Paths{.dir = dir,
               .service = base + ".service",
               .status = base + ".status",
               .supervisor = base + ".supervisor",
               .deleted = base + ".deleted"};
}

// Rejects names that would leave the registry folder or break the one-value-per-line files:
// slashes, backslashes, line breaks, "." and "..", and more than 256 characters.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  return name.find_first_of("/\\\n\r") == std::string::npos;
}

namespace {

std::string joinInts(const std::vector<int64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(v[i]);
  }
  return out;
}

// Text with no leading digits gives 0, and text after the digits is ignored, so "12ms" gives 12.
int64_t toInt(const std::string& s) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  return (end == s.c_str()) ? 0 : v;
}

// key=value lines; the first "=" splits.
std::vector<std::pair<std::string, std::string>> keyValues(const std::string& text) {
  // Duplicate keys are all kept in order, so for the single-valued fields in Parse and ParseStatus
  // the later line wins.
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

base::Error errnoError(const char* op, const std::string& path, int e) {
  return base::Errorf("%s %s: %s", op, path, sys::SystemErrorText(e));
}

}  // namespace

// type, start, error_control and account are always written with fixed values, and Parse reads
// none of them back.
std::string Serialize(const Registration& r) {
  std::string out;
  out += "name=" + r.name + "\n";
  out += "display=" + r.display + "\n";
  out += "description=" + r.description + "\n";
  out += "command=" + r.command + "\n";
  out += "type=own_process\nstart=auto\nerror_control=normal\naccount=LocalSystem\n";
  out += "failure_reset_seconds=" + std::to_string(r.failure_reset_seconds) + "\n";
  out += "failure_restarts_ms=" + joinInts(r.failure_restarts_ms) + "\n";
  return out;
}

// Unknown keys are ignored and missing keys keep their defaults. Empty items are skipped, so
// "1000,,5000" gives {1000, 5000}.
Registration Parse(const std::string& text) {
  Registration r;
  for (const auto& [k, v] : keyValues(text)) {
    if (k == "name") r.name = v;
    if (k == "display") r.display = v;
    if (k == "description") r.description = v;
    if (k == "command") r.command = v;
    if (k == "failure_reset_seconds") r.failure_reset_seconds = toInt(v);
    if (k == "failure_restarts_ms") {
      std::istringstream in(v);
      std::string item;
      while (std::getline(in, item, ',')) {
        if (!item.empty()) r.failure_restarts_ms.push_back(toInt(item));
      }
    }
  }
  return r;
}

// The state is written as its numeric enum value, which ParseStatus casts back.
std::string SerializeStatus(const StatusRecord& s) {
  return "state=" + std::to_string(static_cast<uint32_t>(s.status.state)) +
         "\naccepts=" + std::to_string(s.status.accepts) +
         "\nexit=" + std::to_string(s.status.exit_code) + "\npid=" + std::to_string(s.pid) + "\n";
}

StatusRecord ParseStatus(const std::string& text) {
  StatusRecord s;
  for (const auto& [k, v] : keyValues(text)) {
    if (k == "state") s.status.state = static_cast<State>(toInt(v));
    if (k == "accepts") s.status.accepts = static_cast<uint32_t>(toInt(v));
    if (k == "exit") s.status.exit_code = static_cast<uint32_t>(toInt(v));
    if (k == "pid") s.pid = toInt(v);
  }
  return s;
}

base::Expected<std::string> ReadFile(const std::string& path) { return sys::ReadFile(path); }

base::Error WriteFileAtomic(const std::string& path, const std::string& data) {
  // A twin of this process's own: the service, its supervisor and the
  // controlling programs may write the same file at once.
  return sys::ReplaceContent(path, data,
                             {.perm = 0644, .suffix = "." + std::to_string(::getpid()) + ".tmp"});
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// kill with signal 0 only tests whether the process exists; EPERM means it exists under another
// user, so it still counts as alive.
bool Alive(int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie that nobody reaps has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    // The state letter follows ") " after the last parenthesis, because the command name inside
    // the parentheses may itself contain ")". If /proc cannot be read, the process counts as
    // alive.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return false;
    }
  }
  return true;
}

// A missing or unreadable supervisor file counts as no supervisor.
bool SupervisorAlive(const Paths& p) {
  base::Expected<std::string> text = ReadFile(p.supervisor);
  return text && Alive(toInt(*text));
}

// A stopped report is returned as it stands. Any other report only becomes stopped when both the
// reporting process and the supervisor are gone, so a restart under a live supervisor keeps its
// report.
Status EffectiveStatus(const Paths& p) {
  base::Expected<std::string> text = ReadFile(p.status);
  if (!text) return Status{.state = State::kStopped, .exit_code = 1077};  // never started
  StatusRecord s = ParseStatus(*text);
  if (s.status.state == State::kStopped) return s.status;
  bool process = Alive(s.pid);
  if (!process && !SupervisorAlive(p)) {
    return Status{.state = State::kStopped, .exit_code = 1067};  // the process ended unexpectedly
  }
  return s.status;
}

// Quotes toggle grouping and are dropped, and backslashes are ordinary characters. `"/opt/my
// app/svc" --flag ""` gives "/opt/my app/svc", "--flag" and an empty third argument.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// ---- the supervisor ----
//
// It is forked from the starting process, which may run other threads, so
// from the fork on it calls only async-signal-safe functions, on data that
// the plan prepared before the fork.

namespace {

// The pointers point into strings owned by StartService's locals; the forked supervisor holds its
// own copy of that memory. delays_ns holds at most 16 restart delays, and restarts counts the
// filled ones.
struct Plan {
  const char* status = nullptr;
  const char* status_tmp = nullptr;
  const char* service = nullptr;
  const char* deleted = nullptr;
  const char* supervisor = nullptr;
  const char* supervisor_tmp = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int64_t delays_ns[16] = {};
  int restarts = 0;
  int64_t reset_ns = 0;
  int result_fd = -1;
};

// Writes digits with no terminator and returns their count. The negation through -(v + 1) + 1
// keeps the most negative int64 from overflowing, and -42 gives "-42".
size_t putInt(char* out, int64_t v) {
  char tmp[24];
  size_t n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  size_t k = 0;
  if (neg) out[k++] = '-';
  while (n > 0) out[k++] = tmp[--n];
  return k;
}

// Copies without the terminator, so calls can be chained on one buffer.
size_t putText(char* out, const char* s) {
  size_t n = std::strlen(s);
  std::memcpy(out, s, n);
  return n;
}

// The rename replaces the target in one step, so a reader sees either the old or the new content.
// If the temporary file cannot be opened, nothing is written.
void writeRaw(const char* tmp, const char* path, const char* data, size_t len) {
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::rename(tmp, path);
}

// pid is written as 0, so EffectiveStatus finds no live reporter and relies on the supervisor
// alone.
void rawStatus(const Plan& p, State state, uint32_t exit_code) {
  char buf[128];
  size_t k = putText(buf, "state=");
  k += putInt(buf + k, static_cast<int64_t>(state));
  k += putText(buf + k, "\naccepts=0\nexit=");
  k += putInt(buf + k, exit_code);
  k += putText(buf + k, "\npid=0\n");
  writeRaw(p.status_tmp, p.status, buf, k);
}

// Reads the state and pid of the last report.
void rawReadStatus(const Plan& p, int64_t* state, int64_t* pid) {
  *state = 0;
  *pid = 0;
  // Reads at most 255 bytes so the text can be terminated. A missing or empty file leaves both
  // outputs at 0.
  char buf[256];
  int fd = ::open(p.status, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return;
  buf[n] = '\0';
  // A key matches only at the start of a line, and only the digits after it count.
  auto field = [&](const char* key) -> int64_t {
    size_t klen = std::strlen(key);
    for (char* line = buf; line != nullptr && *line != '\0';) {
      if (std::strncmp(line, key, klen) == 0) {
        int64_t v = 0;
        for (char* c = line + klen; *c >= '0' && *c <= '9'; ++c) v = v * 10 + (*c - '0');
        return v;
      }
      line = std::strchr(line, '\n');
      if (line != nullptr) ++line;
    }
    return 0;
  };
  *state = field("state=");
  *pid = field("pid=");
}

int64_t monoNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The service counts as removed when its registration is gone or its deletion marker is present.
bool removed(const Plan& p) {
  return ::access(p.service, F_OK) != 0 || ::access(p.deleted, F_OK) == 0;
}

// Sleeps ns, waking early (false) when the service is deleted.
bool sleepUnlessRemoved(const Plan& p, int64_t ns) {
  // Polls for removal at least every 100 ms: a 250 ms sleep takes steps of 100, 100 and 50 ms.
  const int64_t end = monoNow() + ns;
  for (;;) {
    if (removed(p)) return false;
    int64_t left = end - monoNow();
    if (left <= 0) return true;
    int64_t step = left < 100'000'000 ? left : 100'000'000;
    struct timespec ts{static_cast<time_t>(step / 1'000'000'000),
                       static_cast<long>(step % 1'000'000'000)};
    ::nanosleep(&ts, nullptr);
  }
}

// Runs the service once; answers the exec failure (0 when it ran) and, through
// pid, the process.
int launch(const Plan& p, pid_t* pid) {
  // The pipe is close-on-exec. A successful execve closes the write end, so the read sees end of
  // file and e stays 0, while a failed exec sends its errno first.
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return errno;
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return e;
  }
  if (child == 0) {
    ::close(errpipe[0]);
    if (::chdir("/") != 0) {
      // the service starts wherever it is then
    }
    ::execve(p.argv[0], p.argv, p.envp);
    int e = errno;
    ssize_t ignored = ::write(errpipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(errpipe[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  // A short read is treated as a successful exec.
  if (n != static_cast<ssize_t>(sizeof e)) e = 0;
  if (e != 0) {
    int st;
    // A child whose exec failed is reaped here; a running child is reaped by supervise.
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
  }
  *pid = child;
  return e;
}

[[noreturn]] void supervise(const Plan& p) {
  // Detached: no terminal, standard streams on /dev/null, no inherited files.
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  // Closes every inherited descriptor above 2 except result_fd, which is still needed to report
  // the first launch.
  if (p.result_fd > 3) ::close_range(3, static_cast<unsigned>(p.result_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(p.result_fd) + 1, ~0U, 0);
  // Signal masks and handlers are inherited across fork. Resetting them lets the signals act
  // normally, and leaving SIGCHLD at default keeps waitpid able to collect the child.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGPIPE, SIGCHLD}) {
    ::sigaction(sig, &dfl, nullptr);
  }

  // The pid file is what SupervisorAlive checks, and it is written before the first launch.
  char pidtext[32];
  size_t k = putInt(pidtext, ::getpid());
  pidtext[k++] = '\n';
  writeRaw(p.supervisor_tmp, p.supervisor, pidtext, k);

  int failures = 0;
  int64_t last_failure = 0;
  bool first = true;
  for (;;) {
    pid_t child = -1;
    int exec_err = launch(p, &child);
    // Only the first launch is reported to the starter: the exec errno and the child pid, after
    // which the pipe is closed.
    if (first) {
      int msg[2] = {exec_err, static_cast<int>(child)};
      ssize_t ignored = ::write(p.result_fd, msg, sizeof msg);
      (void)ignored;
      ::close(p.result_fd);
    }
    bool connected = false;
    if (exec_err == 0) {
      int st;
      while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
      }
      int64_t state = 0, pid = 0;
      rawReadStatus(p, &state, &pid);
      // The child counts as connected when the last status report carries its own pid. If that
      // report says stopped, the stop was clean and no restart follows.
      connected = pid == child;
      if (connected && state == static_cast<int64_t>(State::kStopped)) break;  // a clean stop
    }
    // Ended without reporting stopped: a failure.
    rawStatus(p, State::kStopped, exec_err != 0 ? static_cast<uint32_t>(exec_err) : 1067u);
    // A child that never connected on the first launch ends supervision at once.
    if (first && !connected) break;  // the start itself failed; the starter reports it
    first = false;
    int64_t now = monoNow();
    // The counter restarts once reset_ns has passed since the previous failure. With delays {1000,
    // 5000} and a 60 s reset, failures at 0 s and 10 s wait 1 s and 5 s, and a third at 20 s
    // exceeds 2 and ends supervision, but a third at 90 s waits 1 s again. A reset of 0 restarts
    // the counter every time.
    if (failures > 0 && now - last_failure >= p.reset_ns) failures = 0;
    ++failures;
    last_failure = now;
    if (failures > p.restarts) break;
    // failures - 1 stays below restarts, so the index always falls within the filled delays.
    if (!sleepUnlessRemoved(p, p.delays_ns[failures - 1])) break;
    // Checked again right before relaunching, since the sleep may end just as a deletion arrives.
    if (removed(p)) break;
    // Start pending is reported while the next launch runs, so readers do not see the failed stop
    // as final.
    rawStatus(p, State::kStartPending, 0);
  }
  // The supervisor file goes first: a deletion that finds it gone removes the
  // registration itself, one that comes before is seen here.
  ::unlink(p.supervisor);
  if (::access(p.deleted, F_OK) == 0) {
    ::unlink(p.service);
    ::unlink(p.status);
    ::unlink(p.deleted);
  }
  ::_exit(0);
}

}  // namespace

base::Error StartService(const Paths& paths, const Registration& r) {
  std::vector<std::string> args = SplitCommandLine(r.command);
  if (args.empty()) return base::Error("The system cannot find the file specified.");

  // Everything the supervisor needs is prepared before the fork.
  std::vector<char*> argv;
  // The pointers point into args and env, which live until this function returns; the supervisor
  // keeps its own copy after the fork.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string marker_prefix = std::string(kMarkerEnv) + "=";
  const std::string registry_prefix = std::string(kRegistryEnv) + "=";
  std::vector<std::string> env;
  // Inherited marker and registry entries are dropped, so the service gets exactly one of each,
  // naming this service and folder.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with(marker_prefix) || v.starts_with(registry_prefix)) continue;
    env.emplace_back(v);
  }
  env.push_back(marker_prefix + r.name);
  env.push_back(registry_prefix + paths.dir);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // This temporary name differs from WriteFileAtomic's pid-suffixed one, so the supervisor and the
  // starter never share a temporary file.
  std::string status_tmp = paths.status + ".supervisor.tmp";
  std::string supervisor_tmp = paths.supervisor + ".tmp";
  Plan plan;
  plan.status = paths.status.c_str();
  plan.status_tmp = status_tmp.c_str();
  plan.service = paths.service.c_str();
  plan.deleted = paths.deleted.c_str();
  plan.supervisor = paths.supervisor.c_str();
  plan.supervisor_tmp = supervisor_tmp.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.reset_ns = r.failure_reset_seconds * 1'000'000'000;
  const char* override_ms = std::getenv(kRestartDelayEnv);
  for (int64_t ms : r.failure_restarts_ms) {
    if (plan.restarts == 16) break;
    // The override replaces each delay but keeps their count; text that is not a number gives 0
    // ms.
    if (override_ms != nullptr && *override_ms != '\0') ms = std::atoll(override_ms);
    plan.delays_ns[plan.restarts++] = ms * 1'000'000;
  }

  // Start pending is written before the fork, so the wait below cannot take a stopped report from
  // an earlier run as this start's failure.
  if (base::Error err = WriteFileAtomic(
          paths.status, SerializeStatus(StatusRecord{.status = {.state = State::kStartPending}}));
      err.failed()) {
    return err;
  }

  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return errnoError("pipe", paths.status, errno);
  plan.result_fd = result[1];
  // A double fork: the middle process exits at once and is reaped below, so the supervisor is not
  // a child of this process and survives on its own.
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(result[0]);
    ::close(result[1]);
    return base::Errorf("fork: %s", sys::SystemErrorText(e));
  }
  if (middle == 0) {
    ::close(result[0]);
    pid_t sup = ::fork();
    // supervise never returns, so the child never reaches _exit here.
    if (sup == 0) supervise(plan);
    ::_exit(sup < 0 ? 1 : 0);
  }
  ::close(result[1]);
  int st;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  // Blocks until the supervisor reports its first launch. If the supervisor could not be forked or
  // ended without writing, the read gets fewer bytes and the start fails as not responding.
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(result[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::close(result[0]);
  // A failed start leaves nothing running: the supervisor ends by itself.
  auto failed = [&](base::Error err) {
    // Waits up to 5 s, polling every 10 ms, for the supervisor to exit before reporting the error.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (SupervisorAlive(paths) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return err;
  };
  if (n != static_cast<ssize_t>(sizeof msg)) return failed(errNoResponse());
  if (msg[0] != 0) return failed(base::Errorf("%s: %s", args[0], sys::SystemErrorText(static_cast<uint32_t>(msg[0]))));

  // The start succeeds once the process has connected as the service.
  const int64_t service_pid = msg[1];
  // Polls every 20 ms for up to 30 s until the service process writes its own pid into the status.
  // A stopped report means it ended before connecting; a timeout returns without waiting for the
  // supervisor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    base::Expected<std::string> text = ReadFile(paths.status);
    if (text) {
      StatusRecord s = ParseStatus(*text);
      if (s.pid == service_pid) return {};
      if (s.status.state == State::kStopped) return failed(errNoResponse());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return errNoResponse();
}

}  // namespace vestrano::winsvc::standin
