// The stand-in manager with real processes: the test service program runs
// under it as a user's installation would.
#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/winsvc/control.h"
#include "internal/winsvc/standin.h"
#include "internal/winsvc/winsvc.h"
#include "tests/support/light.h"

namespace vestrano::winsvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Polls cond every 20 ms until it holds or ms milliseconds have passed, then checks it once more
// so that a condition turning true right at the deadline still counts; the default 5000 ms gives
// about 250 polls.
bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

using testsupport::ReadAll;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = root_ / "registro";
    out_ = root_ / "out";
    fs::create_directories(out_);
    // The pid in the name gives two test processes running at once different registrations; the
    // restart delay set next, 200, is what the later 400 ms sleeps wait beyond.
    name_ = "WinsvcTest" + std::to_string(::getpid());
    ::setenv(standin::kRegistryEnv, registry_.c_str(), 1);
    ::setenv(standin::kRestartDelayEnv, "200", 1);
    ::setenv("WINSVC_TEST_OUT", out_.c_str(), 1);
    ::setenv("WINSVC_TEST_NAME", name_.c_str(), 1);
    ::unsetenv("WINSVC_TEST_MODE");
    ::unsetenv(standin::kMarkerEnv);
  }

  void TearDown() override {
    standin::Paths p = paths();
    // The supervisor first, so that it restarts nothing.
    for (const std::string& f : {p.supervisor, p.status}) {
      std::string text = ReadAll(f);
      size_t at = text.find("pid=");
      // A file holding "pid=N" is read from just after the key, any other text from its start;
      // text without a leading number gives 0, and nothing is killed.
      long pid = std::atol(at == std::string::npos ? text.c_str() : text.c_str() + at + 4);
      if (pid > 0 && standin::Alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    for (const char* v : {standin::kRegistryEnv, standin::kRestartDelayEnv, "WINSVC_TEST_OUT",
                          "WINSVC_TEST_NAME", "WINSVC_TEST_MODE"}) {
      ::unsetenv(v);
    }
  }

  // The registration, status, supervisor and deletion-mark files of this test's service under its
  // own registry.
  standin::Paths paths() const { return standin::PathsOf(registry_.string(), name_); }

  standin::StatusRecord status() const {
    return standin::ParseStatus(ReadAll(paths().status));
  }

  // The pid of the running service process once it has reported running.
  long runningPid(long not_this = 0) {
    long pid = 0;
    eventually([&] {
      standin::StatusRecord s = status();
      // A pid is kept only once the status says running and the pid differs from not_this, so
      // after a kill passing the old pid waits for the restarted process; 0 comes back when none
      // reports within 5 s.
      pid = s.status.state == State::kRunning && s.pid != not_this ? s.pid : 0;
      return pid != 0;
    });
    return pid;
  }

  int logCount(const std::string& word) const {
    std::istringstream in(ReadAll(out_ / "log"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind(word + " ", 0) == 0;
    return n;
  }

  // Registers the service and gives it three restarts of kRestartDelay with a reset period of
  // kFailureReset; failures are EXPECTs, so the test goes on and fails later where it uses the
  // result.
  std::unique_ptr<Service> create(const std::string& command) {
    auto m = PlatformApi().Connect();
    EXPECT_TRUE(m.has_value());
    auto s = (*m)->Create(ServiceConfig{.name = name_, .display = "d", .command_line = command});
    EXPECT_TRUE(s.has_value()) << s.error().text();
    EXPECT_TRUE((*s)->SetFailureActions(FailureActions{
                                            .reset_period = kFailureReset,
                                            .restarts = {kRestartDelay, kRestartDelay, kRestartDelay}})
                    .ok());
    return std::move(*s);
  }

  testsupport::TempDir tmp_{"winsvc-test"};
  fs::path root_{tmp_.path()};
  fs::path registry_, out_;
  std::string name_;
};

TEST_F(StandinTest, InstallRunsTheServiceAndUninstallStopsAndRemovesIt) {
  // A directory and program name with spaces, so the registration must keep the command quoted.
  fs::path dir = root_ / "Program Files" / "TavroVestrano";
  fs::create_directories(dir);
  fs::path exe = dir / "tavro vestrano";
  fs::copy_file(WINSVC_TEST_SERVICE, exe);

  ASSERT_TRUE(Install(name_, "tavro-view - Vestrano de imagenes", "Envia a tavro-view.", exe.string())
                  .ok());
  std::string reg = ReadAll(paths().service);
  EXPECT_THAT(reg, HasSubstr("command=\"" + exe.string() + "\"\n"));
  EXPECT_THAT(reg, HasSubstr("description=Envia a tavro-view.\n"));
  // Install writes a one-day reset period and three one-minute restarts, in seconds and
  // milliseconds.
  EXPECT_THAT(reg, HasSubstr("failure_reset_seconds=86400\nfailure_restarts_ms=60000,60000,60000\n"));

  long pid = runningPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(status().status.accepts, kAcceptStop | kAcceptShutdown);
  EXPECT_TRUE(eventually([&] { return logCount("run") == 1; }));
  // No "console" line shows the started process found itself running as the service.
  EXPECT_EQ(logCount("console"), 0);
  EXPECT_TRUE(Installed(name_));

  auto svc = (*PlatformApi().Connect())->Open(name_);
  ASSERT_TRUE(svc.has_value());
  auto interrogated = (*svc)->Control(kControlInterrogate);
  ASSERT_TRUE(interrogated.has_value()) << interrogated.error().text();
  EXPECT_EQ(interrogated->state, State::kRunning);

  EXPECT_EQ(Install(name_, "d", "x", exe.string()).text(),
            "el servicio " + name_ + " ya existe; desinstálalo primero");

  ASSERT_TRUE(Uninstall(name_).ok());
  // Checked at once: Uninstall returns only after the run has seen the stop, while "returned" may
  // be logged a little later.
  EXPECT_EQ(logCount("stopped"), 1);
  EXPECT_TRUE(eventually([&] { return logCount("returned") == 1; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(paths().service); }));
  EXPECT_FALSE(Installed(name_));
  EXPECT_TRUE(eventually([&] { return !standin::Alive(pid); }));
  EXPECT_EQ(logCount("run"), 1);
  EXPECT_EQ(Uninstall(name_).text(), "el servicio " + name_ + " no está instalado");
}

// Three kills each bring a new process, four distinct pids in all; the fourth kill finds no
// restart left, so the supervisor ends and the service stays stopped with exit code 1067.
TEST_F(StandinTest, CrashesAreRestartedThreeTimesThenTheServiceStaysStopped) {
  auto svc = create(WINSVC_TEST_SERVICE);
  ASSERT_TRUE(svc->Start().ok());
  long pid = runningPid();
  std::set<long> processes{pid};
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    long next = runningPid(pid);
    ASSERT_NE(next, 0);
    pid = next;
    processes.insert(pid);
  }
  EXPECT_EQ(processes.size(), 4u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !fs::exists(paths().supervisor); }));
  // Longer than the 200 ms restart delay, so a restart scheduled after all would have happened
  // before the query.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto q = svc->Query();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->state, State::kStopped);
  EXPECT_EQ(q->exit_code, 1067u);
  EXPECT_FALSE(standin::Alive(pid));
}

TEST_F(StandinTest, RunEndingByItselfStopsWithExitCodeOneAndIsNotRestarted) {
  ::setenv("WINSVC_TEST_MODE", "exit", 1);
  auto svc = create(WINSVC_TEST_SERVICE);
  ASSERT_TRUE(svc->Start().ok());
  ASSERT_TRUE(eventually([&] { return !fs::exists(paths().supervisor) && logCount("returned") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // beyond the restart delay
  auto q = svc->Query();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->state, State::kStopped);
  // The process itself exits with 0 after logging "returned", yet the manager reports 1 for a run
  // that ended without a stop, and does not restart it.
  EXPECT_EQ(q->exit_code, 1u);
  EXPECT_EQ(logCount("run"), 1);
}

TEST_F(StandinTest, ControlsAndDeletionFollowTheServiceState) {
  auto svc = create(WINSVC_TEST_SERVICE);
  auto q = svc->Query();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->state, State::kStopped);
  // Before any start there is no status file, so Control reports the service as not active.
  EXPECT_EQ(svc->Control(kControlStop).error().text(), "The service has not been started.");

  ASSERT_TRUE(svc->Start().ok());
  ASSERT_GT(runningPid(), 0);
  EXPECT_EQ(svc->Start().text(), "An instance of the service is already running.");
  EXPECT_EQ(svc->Control(kControlShutdown).error().text(),
            "The requested control is not valid for this service.");

  // Deleted while running: marked, still found, removed once it stops.
  ASSERT_TRUE(svc->Delete().ok());
  // Marked for deletion while running, the registration stays, so it is still found.
  EXPECT_TRUE(Installed(name_));
  EXPECT_EQ(svc->Delete().text(), "The specified service has been marked for deletion.");
  auto m = PlatformApi().Connect();
  EXPECT_EQ((*m)->Create(ServiceConfig{.name = name_, .display = "d", .command_line = "x"})
                .error()
                .text(),
            "The specified service has been marked for deletion.");
  // The stop lets the service end; the supervisor then removes the marked registration.
  ASSERT_TRUE(svc->Control(kControlStop).has_value());
  EXPECT_TRUE(eventually([&] { return !fs::exists(paths().service); }));
  EXPECT_FALSE(Installed(name_));
  EXPECT_EQ(logCount("run"), 1);
}

TEST_F(StandinTest, StartFailsForAMissingProgramOrOneThatIsNoService) {
  auto svc = create((root_ / "missing").string());
  // The error text of starting the missing program is returned by Start.
  EXPECT_EQ(svc->Start().text(), (root_ / "missing").string() + ": No such file or directory");
  EXPECT_EQ(svc->Query()->state, State::kStopped);

  // A program that never connects as the service: true(1) ends at once.
  ASSERT_TRUE(svc->Delete().ok());
  // /bin/true exits without dispatching, so Start waits and reports the timeout, and the
  // supervisor goes away.
  auto other = create("/bin/true");
  EXPECT_EQ(other->Start().text(),
            "The service did not respond to the start or control request in a timely fashion.");
  EXPECT_TRUE(eventually([&] { return !fs::exists(paths().supervisor); }));
}

TEST_F(StandinTest, RoleAndRunnerNeedTheManagersMark) {
  EXPECT_FALSE(IsService().service);
  // Without the marker variable the process is not taken for a service and Run refuses to connect.
  EXPECT_EQ(winsvc::Run(name_, [](base::Notice&) {}).text(),
            "The service process could not connect to the service controller.");
  ::setenv(standin::kMarkerEnv, name_.c_str(), 1);
  EXPECT_TRUE(IsService().service);
  // Dispatch also requires the registration file, which this name lacks, so the run function is
  // never called.
  bool ran = false;  // marked, yet not registered with the manager
  EXPECT_FALSE(winsvc::Run(name_, [&](base::Notice&) { ran = true; }).ok());
  EXPECT_FALSE(ran);
  ::unsetenv(standin::kMarkerEnv);
}

TEST_F(StandinTest, ARegistryThatCannotBeWrittenRefusesTheConnection) {
  std::ofstream(root_ / "file") << "x";
  ::setenv(standin::kRegistryEnv, (root_ / "file" / "registro").c_str(), 1);
  EXPECT_EQ(Install(name_, "d", "x", "/bin/true").text(),
            "sin permiso para instalar servicios (¿usuario administrador?): Access is denied.");
  EXPECT_FALSE(Installed(name_));
}

}  // namespace
}  // namespace vestrano::winsvc

#endif  // _WIN32
