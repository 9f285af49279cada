/*
 * Tests the control logic against a FakeApi whose state s records calls, settings and open
 * handles, and tests the Handler on real threads: the test thread plays the dispatcher, sending
 * controls through Requests and reading reports from a RecordingSink. Uninstall's waiting runs on
 * FakeTime, a clock that moves only when slept on, so its 20 s wait takes no real time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/winsvc/control.h"
#include "internal/winsvc/fake_test.h"

namespace vestrano::winsvc {
namespace {

using fake::FakeApi;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const Status kStartPending{.state = State::kStartPending};
// accepts 5 is kAcceptStop | kAcceptShutdown, 0x1 | 0x4.
const Status kRunning{.state = State::kRunning, .accepts = 5};
const Status kStopPending{.state = State::kStopPending};

// Records the reports of Execute; lets a test wait for a number of them.
class RecordingSink : public StatusSink {
 public:
  void Report(const Status& s) override {
    std::lock_guard lock(mu_);
    got_.push_back(s);
    // Notifying on each report wakes a WaitFor whose count is now reached.
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 5 s, so a handler that stops reporting fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
  }
  std::vector<Status> Got() {
    std::lock_guard lock(mu_);
    // A copy, since Execute may still be reporting from its own thread.
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> got_;
};

struct ExecuteCase {
  const char* name;
  std::vector<uint32_t> controls;  // sent once running was reported
  std::vector<Status> want;
};

TEST(Handler, ControlsWhileRunning) {
  const ExecuteCase cases[] = {
      {"stop", {kControlStop}, {kStartPending, kRunning, kStopPending}},
      {"shutdown", {kControlShutdown}, {kStartPending, kRunning, kStopPending}},
      {"interrogate reports again",
       {kControlInterrogate, kControlInterrogate, kControlStop},
       {kStartPending, kRunning, kRunning, kRunning, kStopPending}},
      {"pause, continue and unknown codes ignored",
       {2, 3, 128, kControlStop},
       {kStartPending, kRunning, kStopPending}},
  };
  for (const ExecuteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stopped_seen{false};
    Handler h([&](base::Notice& stop) {
      stop.Wait();
      stopped_seen = true;
    });
    Requests requests;
    RecordingSink sink;
    // Execute blocks until stop or the end of run, so it runs on its own thread while this one
    // sends controls.
    auto result = std::async(std::launch::async, [&] { return h.Execute({"x"}, requests, sink); });
    // Waiting for both reports makes every control arrive after running was the last status.
    ASSERT_TRUE(sink.WaitFor(2));
    for (uint32_t cmd : c.controls) requests.Send({.cmd = cmd, .current = kRunning});
    // Blocks until Execute answers; stop and shutdown both answer exit code 0 after run has
    // returned.
    auto [specific, code] = result.get();
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(stopped_seen);
    // Each interrogate adds a running report; the other codes add nothing before the final stop
    // pending.
    EXPECT_THAT(sink.Got(), ElementsAreArray(c.want));
  }
}

TEST(Handler, RunEndingByItselfExitsWithOneAndNeverRaisesStop) {
  base::Notice* seen = nullptr;
  Handler h([&](base::Notice& stop) { seen = &stop; });
  Requests requests;
  RecordingSink sink;
  // Run returns at once, so Execute can be called on this thread: it answers 1 and reports no stop
  // pending.
  auto [specific, code] = h.Execute({}, requests, sink);
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 1u);
  // A non-null pointer shows run was called and given the stop notice.
  ASSERT_NE(seen, nullptr);
  EXPECT_THAT(sink.Got(), ElementsAre(kStartPending, kRunning));
}

TEST(Handler, StopPendingAtOnceStoppedOnlyAfterRunReturns) {
  std::promise<void> pass_over;
  // Shared so that run can wait on it while the test releases it later through the promise.
  std::shared_future<void> gate = pass_over.get_future().share();
  Handler h([&](base::Notice& stop) {
    stop.Wait();
    gate.wait();  // a pass still running
  });
  Requests requests;
  RecordingSink sink;
  auto result = std::async(std::launch::async, [&] { return h.Execute({}, requests, sink); });
  ASSERT_TRUE(sink.WaitFor(2));
  requests.Send({.cmd = kControlStop, .current = kRunning});
  ASSERT_TRUE(sink.WaitFor(3));
  // Stop pending is reported as soon as stop arrives, before run has returned.
  EXPECT_EQ(sink.Got().back(), kStopPending);
  // Still no answer 100 ms later: Execute is waiting for run.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pass_over.set_value();
  // Once run returns, the stop answers exit code 0.
  EXPECT_EQ(result.get().second, 0u);
}

TEST(Run, DispatcherReportsTheExitCodeAndPassesItsFailure) {
  FakeApi api;
  uint32_t reported = 99;
  // The fake dispatcher queues a stop before calling main, so the handler sees it right after
  // reporting running, and keeps main's answer as the reported exit code.
  api.dispatch = [&](const std::string& name, ServiceMain main) {
    EXPECT_EQ(name, "TavroVestrano");
    Requests requests;
    RecordingSink sink;
    requests.Send({.cmd = kControlStop, .current = kRunning});
    reported = main(requests, sink);
    return base::Error();
  };
  EXPECT_TRUE(winsvc::Run(api, "TavroVestrano", [](base::Notice& stop) { stop.Wait(); }).ok());
  EXPECT_EQ(reported, 0u);

  // Without a dispatch function the fake's Dispatch fails with this text, and Run hands it back
  // without run ever being called.
  api.dispatch = nullptr;
  bool ran = false;
  base::Error err = winsvc::Run(api, "TavroVestrano", [&](base::Notice&) { ran = true; });
  EXPECT_EQ(err.text(), "The service process could not connect to the service controller.");
  EXPECT_FALSE(ran);
}

TEST(IsService, TokenGroups) {
  using G = TokenGroup;
  struct Case {
    std::vector<G> groups;
    bool want;
  } cases[] = {
      {{G::kOther, G::kInteractive, G::kService}, false},
      {{G::kService, G::kInteractive}, true},
      {{G::kOther}, true},
      {{}, true},
  };
  // Token order decides: interactive before service answers false, service first answers true, and
  // a token with neither group, or with no groups, counts as a service.
  for (const Case& c : cases) {
    FakeApi api;
    api.s.groups = c.groups;
    RoleTest r = IsService(api);
    EXPECT_EQ(r.service, c.want);
    EXPECT_TRUE(r.err.ok());
  }
  FakeApi api;
  api.s.groups_err = base::Error("token: Access is denied.");
  // An unreadable token still answers service, with the error passed along.
  RoleTest r = IsService(api);
  EXPECT_TRUE(r.service);
  EXPECT_EQ(r.err.text(), "token: Access is denied.");
}

TEST(Install, CommandLineQuotedOnlyForBlankOrTab) {
  EXPECT_EQ(commandLine(R"(C:\TavroVestrano\tavro-vestrano.exe)"),
            R"(C:\TavroVestrano\tavro-vestrano.exe)");
  EXPECT_EQ(commandLine(R"(C:\Program Files\TavroVestrano\tv.exe)"),
            R"("C:\Program Files\TavroVestrano\tv.exe")");
  // A tab alone also brings the quotes.
  EXPECT_EQ(commandLine("C:\\a\tb\\tv.exe"), "\"C:\\a\tb\\tv.exe\"");
}

TEST(Install, CreatesDescribesSetsRecoveryAndStarts) {
  FakeApi api;
  base::Error err = Install(api, "TavroVestrano", "tavro-view - Vestrano de imagenes",
                            "Envia a tavro-view las tomas que la consola guarda en su carpeta.",
                            R"(C:\Program Files\TavroVestrano\tavro-vestrano.exe)");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(api.s.config.name, "TavroVestrano");
  EXPECT_EQ(api.s.config.display, "tavro-view - Vestrano de imagenes");
  EXPECT_EQ(api.s.config.command_line,
            R"("C:\Program Files\TavroVestrano\tavro-vestrano.exe")");
  EXPECT_EQ(api.s.description,
            "Envia a tavro-view las tomas que la consola guarda en su carpeta.");
  EXPECT_EQ(api.s.actions.reset_period, base::kSecond * 86400);
  EXPECT_THAT(api.s.actions.restarts,
              ElementsAre(base::kSecond * 60, base::kSecond * 60, base::kSecond * 60));
  // The calls come in this order, the open checking that no service of that name exists yet.
  EXPECT_THAT(api.s.calls, ElementsAre("connect", "open TavroVestrano", "create", "describe",
                                       "actions", "start"));
  EXPECT_EQ(api.s.status.state, State::kRunning);
  // Every handle opened during Install is closed by the time it returns.
  EXPECT_EQ(api.s.open_handles, 0);
}

TEST(Install, FailureRows) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeState&)> setup;
    std::string want;
    bool remains;            // a service exists afterwards
    std::string last_call;   // nothing after it was tried
  } cases[] = {
      {"no rights", [](auto& s) { s.connect_err = base::Error("Access is denied."); },
       "sin permiso para instalar servicios (¿usuario administrador?): Access is denied.", false,
       "connect"},
      {"exists",
       [](auto& s) {
         s.exists = true;
         s.config.name = "TavroVestrano";
         s.config.command_line = "old";
       },
       "el servicio TavroVestrano ya existe; desinstálalo primero", true, "open TavroVestrano"},
      {"creation refused", [](auto& s) { s.create_err = base::Error("The parameter is incorrect."); },
       "crear servicio: The parameter is incorrect.", false, "create"},
      {"description refused", [](auto& s) { s.describe_err = base::Error("Access is denied."); },
       "crear servicio: Access is denied.", true, "describe"},
      {"recovery refused", [](auto& s) { s.actions_err = base::Error("Access is denied."); },
       "configurar reinicio automático: Access is denied.", true, "actions"},
      {"start refused",
       [](auto& s) { s.start_err = base::Error("The system cannot find the file specified."); },
       "The system cannot find the file specified.", true, "start"},
  };
  // remains shows there is no roll-back: once creation has succeeded, a later failure leaves the
  // service installed; last_call shows that no step runs after the one that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    c.setup(api.s);
    base::Error err = Install(api, "TavroVestrano", "d", "desc", R"(C:\x\tv.exe)");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(api.s.exists, c.remains);
    EXPECT_EQ(api.s.calls.back(), c.last_call);
    // No failing row gets as far as a running service.
    EXPECT_NE(api.s.status.state, State::kRunning);
    EXPECT_EQ(api.s.open_handles, 0);
  }
  FakeApi api;  // an existing service is left as it was
  api.s.exists = true;
  api.s.config.name = "TavroVestrano";
  api.s.config.command_line = "old";
  (void)Install(api, "TavroVestrano", "d", "desc", "new");
  // An existing service stops Install before creation, so its command line is untouched.
  EXPECT_EQ(api.s.config.command_line, "old");
}

// A clock that moves only when waitStopped sleeps.
struct FakeTime {
  base::Time now = base::Time::FromUnix(1'700'000'000);
  int sleeps = 0;
  Timing timing() {
    return Timing{.now = [this] { return now; },
                  .sleep = [this](base::Duration d) {
                    ++sleeps;
                    // Sleeping is the only thing that moves this clock, so sleeps counts the
                    // polls.
                    now = now.Add(d);
                  }};
  }
};

TEST(Uninstall, Rows) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeState&)> setup;
    std::string want;
    bool deleted;
    int min_sleeps, max_sleeps;
  } cases[] = {
      {"running service stops after two polls", [](auto& s) { s.stops_after_queries = 2; }, "",
       true, 2, 2},
      {"stopped service: stop refused, no wait",
       [](auto& s) { s.status = Status{.state = State::kStopped}; }, "", true, 0, 0},
      {"stop refused", [](auto& s) { s.stop_refused = true; }, "", true, 0, 0},
      {"never stops: 20 s of 300 ms polls, then deleted", [](auto& s) { s.never_stops = true; },
       "", true, 67, 67},
      {"query error gives up", [](auto& s) { s.query_err = base::Error("x"); }, "", true, 1, 1},
      {"deletion refused",
       [](auto& s) { s.delete_err = base::Error("The specified service has been marked for deletion."); },
       "The specified service has been marked for deletion.", false, 1, 1},
      {"no connection", [](auto& s) { s.connect_err = base::Error("Access is denied."); },
       "Access is denied.", false, 0, 0},
      {"not installed", [](auto& s) { s.exists = false; },
       "el servicio TavroVestrano no está instalado", false, 0, 0},
  };
  // Never stops: the deadline is checked before each 300 ms sleep, so after 66 sleeps (19.8 s) one
  // more is taken, reaching 20.1 s, and the loop ends with 67. In the query-error row the single
  // sleep is the first poll, whose query fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    api.s.exists = true;
    api.s.config.name = "TavroVestrano";
    // Each row starts from an installed, running service; setup then changes one thing.
    api.s.status = Status{.state = State::kRunning, .accepts = 5};
    c.setup(api.s);
    FakeTime t;
    base::Time start = t.now;
    base::Error err = Uninstall(api, "TavroVestrano", t.timing());
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(api.s.deleted, c.deleted);
    EXPECT_GE(t.sleeps, c.min_sleeps);
    EXPECT_LE(t.sleeps, c.max_sleeps);
    // 20.3 s bounds the wait: the 20 s deadline plus one poll of overrun.
    EXPECT_LE(t.now.Sub(start), base::kMillisecond * 20300);
    EXPECT_EQ(api.s.open_handles, 0);
  }
}

TEST(Installed, NeedsConnectionAndService) {
  FakeApi api;
  // Nothing is installed in the fake yet, so Open fails.
  EXPECT_FALSE(Installed(api, "TavroVestrano"));
  api.s.exists = true;
  api.s.config.name = "TavroVestrano";
  EXPECT_TRUE(Installed(api, "TavroVestrano"));
  EXPECT_EQ(api.s.open_handles, 0);
  api.s.connect_err = base::Error("Access is denied.");  // no administrator rights
  // Without a connection the answer is false, not an error.
  EXPECT_FALSE(Installed(api, "TavroVestrano"));
}

}  // namespace
}  // namespace vestrano::winsvc
