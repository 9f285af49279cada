// The service API on POSIX: the stand-in manager of standin.h.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/sys/sys.h"
#include "internal/winsvc/api.h"
#include "internal/winsvc/standin.h"

namespace vestrano::winsvc {

namespace {

using namespace standin;

// A handle on one registration that holds only its paths; every call rereads the files, so handles
// on the same name see each other's changes.
class StandinService : public Service {
 public:
  explicit StandinService(Paths p) : p_(std::move(p)) {}

  base::Error SetDescription(const std::string& description) override {
    return update([&](Registration& r) -> base::Error {
      // Registration fields are stored one per line, so a CR or LF would break the file.
      if (description.find_first_of("\r\n") != std::string::npos) return errInvalidParameter();
      r.description = description;
      return {};
    });
  }

  base::Error SetFailureActions(const FailureActions& actions) override {
    return update([&](Registration& r) -> base::Error {
      // More than 16 restarts are refused; durations are truncated, so a 1500 ms reset period is
      // stored as 1 second.
      if (actions.restarts.size() > 16) return errInvalidParameter();
      r.failure_reset_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(actions.reset_period).count();
      r.failure_restarts_ms.clear();
      for (base::Duration d : actions.restarts) {
        r.failure_restarts_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      }
      return {};
    });
  }

  // Loading first makes a missing registration report no service; the deletion mark is checked
  // before the running state.
  base::Error Start() override {
    base::Expected<Registration> r = load();
    if (!r) return r.error();
    if (Exists(p_.deleted)) return errMarkedForDelete();
    // A live supervisor counts as running even while the status says stopped, e.g. between a crash
    // and its restart.
    if (SupervisorAlive(p_) || EffectiveStatus(p_).state != State::kStopped) {
      return errAlreadyRunning();
    }
    return StartService(p_, *r);
  }

  // Stop becomes SIGTERM and interrogate SIGUSR1 sent to the pid in the status file; every other
  // code, shutdown included, is an invalid control.
  base::Expected<Status> Control(uint32_t cmd) override {
    if (!Exists(p_.service)) return base::Fail(errNoService());
    int sig = 0;
    if (cmd == kControlStop) sig = SIGTERM;
    if (cmd == kControlInterrogate) sig = SIGUSR1;
    if (sig == 0) return base::Fail(errInvalidControl());
    base::Expected<std::string> text = ReadFile(p_.status);
    if (!text) return base::Fail(errNotActive());
    StatusRecord s = ParseStatus(*text);
    // A status file left by a process that has died counts as not active.
    if (s.status.state == State::kStopped || !Alive(s.pid)) return base::Fail(errNotActive());
    // While start is pending the reported accepts are 0, so a stop is refused as not acceptable.
    if (cmd == kControlStop && (s.status.accepts & kAcceptStop) == 0) {
      return base::Fail(errCannotAccept());
    }
    if (::kill(static_cast<pid_t>(s.pid), sig) != 0) return base::Fail(errNotActive());
    // The status read before the signal, not the service's answer to it.
    return s.status;
  }

  base::Expected<Status> Query() override {
    if (!Exists(p_.service)) return base::Fail(errNoService());
    return EffectiveStatus(p_);
  }

  base::Error Delete() override {
    if (!Exists(p_.service)) return errNoService();
    if (Exists(p_.deleted)) return errMarkedForDelete();
    // Running: the mark is written, and with a live supervisor removal is left to it; without one
    // the files are removed now.
    if (SupervisorAlive(p_) || EffectiveStatus(p_).state != State::kStopped) {
      // Removed by the supervisor once the service has stopped.
      if (base::Error err = WriteFileAtomic(p_.deleted, "1\n"); err.failed()) return err;
      if (SupervisorAlive(p_)) return {};
    }
    // Errors of the removals are ignored: any of these files may already be gone.
    std::remove(p_.service.c_str());
    std::remove(p_.status.c_str());
    std::remove(p_.supervisor.c_str());
    std::remove(p_.deleted.c_str());
    return {};
  }

 private:
  base::Expected<Registration> load() {
    base::Expected<std::string> text = ReadFile(p_.service);
    if (!text) return base::Fail(errNoService());
    return Parse(*text);
  }

  // Read, change and rewrite the whole registration atomically; a registration marked for deletion
  // is no longer changed.
  template <typename F>
  base::Error update(F change) {
    base::Expected<Registration> r = load();
    if (!r) return r.error();
    if (Exists(p_.deleted)) return errMarkedForDelete();
    if (base::Error err = change(*r); err.failed()) return err;
    return WriteFileAtomic(p_.service, Serialize(*r));
  }

  Paths p_;
};

class StandinManager : public Manager {
 public:
  explicit StandinManager(std::string dir) : dir_(std::move(dir)) {}

  base::Expected<std::unique_ptr<Service>> Open(const std::string& name) override {
    // The name is checked before it is used to build file paths.
    if (!ValidName(name)) return base::Fail(errInvalidName());
    Paths p = PathsOf(dir_, name);
    if (!Exists(p.service)) return base::Fail(errNoService());
    return std::make_unique<StandinService>(std::move(p));
  }

  base::Expected<std::unique_ptr<Service>> Create(const ServiceConfig& c) override {
    if (!ValidName(c.name)) return base::Fail(errInvalidName());
    for (const std::string* v : {&c.display, &c.command_line}) {
      if (v->find_first_of("\r\n") != std::string::npos) return base::Fail(errInvalidParameter());
    }
    Paths p = PathsOf(dir_, c.name);
    if (Exists(p.deleted)) return base::Fail(errMarkedForDelete());
    Registration r;
    r.name = c.name;
    r.display = c.display;
    r.command = c.command_line;
    // Written aside, then linked in place: creation fails when the name is taken.
    std::string tmp = p.service + "." + std::to_string(::getpid()) + ".new";
    if (base::Error err = WriteFileAtomic(tmp, Serialize(r)); err.failed()) {
      return base::Fail(err);
    }
    int rc = ::link(tmp.c_str(), p.service.c_str());
    // errno is saved before unlink, which may change it; the temporary file is removed whether or
    // not the link worked.
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      if (e == EEXIST) return base::Fail(errServiceExists());
      return base::Fail(base::Errorf("link %s: %s", p.service, sys::SystemErrorText(e)));
    }
    return std::make_unique<StandinService>(std::move(p));
  }

 private:
  std::string dir_;
};

// Status reports of the running service, written where Query reads them.
class FileStatusSink : public StatusSink {
 public:
  explicit FileStatusSink(std::string path) : path_(std::move(path)) {}
  // The mutex serializes reports from the worker and the controller's reads of Last; write
  // failures are ignored, leaving the older status on disk.
  void Report(const Status& s) override {
    std::lock_guard lock(mu_);
    last_ = s;
    (void)WriteFileAtomic(path_, SerializeStatus(StatusRecord{.status = s, .pid = ::getpid()}));
  }
  Status Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string path_;
  Status last_;
};

class PosixApi : public Api {
 public:
  base::Expected<std::unique_ptr<Manager>> Connect() override {
    std::string dir = RegistryDir();
    base::Error made = sys::MkdirAll(dir, 0755);
    // A failed creation and a missing read, write or search permission both count as access
    // denied, which Install turns into its own message.
    if (made.failed() || ::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return base::Fail(errAccessDenied());
    return std::make_unique<StandinManager>(dir);
  }

  base::Error Dispatch(const std::string& name, ServiceMain main) override {
    const char* marker = std::getenv(kMarkerEnv);
    // Only a process whose marker variable names this very service, with a valid name and a
    // registration, dispatches; any other is not connected.
    if (marker == nullptr || name != marker || !ValidName(name)) return errNotConnected();
    Paths p = PathsOf(RegistryDir(), name);
    if (!Exists(p.service)) return errNotConnected();

    // Controls arrive as signals, taken by one thread; every thread started
    // from here on inherits the blocked mask.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGUSR1);
    // Blocked before any thread starts, so the signals queue for sigtimedwait instead of killing
    // the process.
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);

    FileStatusSink sink(p.status);
    // Start pending, with no accepted controls, until the service reports otherwise.
    sink.Report(Status{.state = State::kStartPending});
    Requests requests;
    std::atomic<bool> finished{false};
    std::thread controller([&] {
      // A 100 ms timeout lets the controller see finished within about 100 ms after main returns.
      const struct timespec poll{0, 100'000'000};
      while (!finished.load()) {
        int sig = sigtimedwait(&controls, nullptr, &poll);
        if (sig == SIGTERM) requests.Send({.cmd = kControlStop, .current = sink.Last()});
        if (sig == SIGUSR1) requests.Send({.cmd = kControlInterrogate, .current = sink.Last()});
      }
    });
    uint32_t exit_code = 0;
    std::thread worker([&] { exit_code = main(requests, sink); });
    worker.join();
    finished.store(true);
    controller.join();
    // The stopped report carries main's exit code.
    sink.Report(Status{.state = State::kStopped, .exit_code = exit_code});
    // The mask stays: a control arriving now must not end the process.
    return {};
  }

  base::Expected<std::vector<TokenGroup>> TokenGroups() override {
    const char* marker = std::getenv(kMarkerEnv);
    // Any non-empty marker means the service group; the name is not compared here.
    if (marker != nullptr && *marker != '\0') return std::vector<TokenGroup>{TokenGroup::kService};
    return std::vector<TokenGroup>{TokenGroup::kInteractive};
  }
};

}  // namespace

Api& PlatformApi() {
  static PosixApi api;
  return api;
}

}  // namespace vestrano::winsvc
