/*
 * Implements the in-memory test API. Connect hands out a manager, and that manager and every
 * service it opens or creates read and write the same FakeState by reference. A test therefore
 * sets failure switches before the calls and inspects calls, status and open_handles afterwards.
 * Each handle raises open_handles when built and lowers it when destroyed, so a non-zero count
 * after a test means a handle is still alive. A stop takes one Control call and then Query calls,
 * which move the status from stop pending to stopped.
 */
#include "internal/winsvc/fake_test.h"

namespace vestrano::winsvc::fake {

namespace {

class FakeService : public Service {
 public:
  explicit FakeService(FakeState& s) : s_(s) { ++s_.open_handles; }
  ~FakeService() override { --s_.open_handles; }

  base::Error SetDescription(const std::string& d) override {
    s_.calls.push_back("describe");
    // The call is logged before its switch is checked, so a failed call still shows in calls and
    // leaves the stored value unchanged.
    if (s_.describe_err.failed()) return s_.describe_err;
    s_.description = d;
    return {};
  }
  base::Error SetFailureActions(const FailureActions& a) override {
    s_.calls.push_back("actions");
    if (s_.actions_err.failed()) return s_.actions_err;
    s_.actions = a;
    return {};
  }
  base::Error Start() override {
    s_.calls.push_back("start");
    if (s_.start_err.failed()) return s_.start_err;
    s_.status = Status{.state = State::kRunning, .accepts = kAcceptStop | kAcceptShutdown};
    return {};
  }
  base::Expected<Status> Control(uint32_t cmd) override {
    s_.calls.push_back("control " + std::to_string(cmd));
    // The command is only logged. Any command moves a running service to stop pending, and a
    // refused stop fails with the same wording as a service that is not running.
    if (s_.stop_refused || s_.status.state != State::kRunning) {
      return base::Fail(base::Error("The service has not been started."));
    }
    s_.status = Status{.state = State::kStopPending};
    return s_.status;
  }
  base::Expected<Status> Query() override {
    ++s_.queries;
    if (s_.query_err.failed()) return base::Fail(s_.query_err);
    // queries counts every Query since the state was made, not since the stop, so earlier queries
    // also count towards stops_after_queries. With 0, the first query after a stop already answers
    // stopped.
    if (s_.status.state == State::kStopPending && !s_.never_stops &&
        s_.queries >= s_.stops_after_queries) {
      s_.status = Status{.state = State::kStopped};
    }
    return s_.status;
  }
  base::Error Delete() override {
    s_.calls.push_back("delete");
    if (s_.delete_err.failed()) return s_.delete_err;
    s_.exists = false;
    s_.deleted = true;
    return {};
  }

 private:
  FakeState& s_;
};

class FakeManager : public Manager {
 public:
  explicit FakeManager(FakeState& s) : s_(s) { ++s_.open_handles; }
  ~FakeManager() override { --s_.open_handles; }

  base::Expected<std::unique_ptr<Service>> Open(const std::string& name) override {
    s_.calls.push_back("open " + name);
    // Only the name of the last created service is found, and only while exists holds, so a
    // deleted service can no longer be opened.
    if (!s_.exists || s_.config.name != name) {
      return base::Fail(base::Error("The specified service does not exist as an installed service."));
    }
    return std::make_unique<FakeService>(s_);
  }
  base::Expected<std::unique_ptr<Service>> Create(const ServiceConfig& c) override {
    s_.calls.push_back("create");
    if (s_.create_err.failed()) return base::Fail(s_.create_err);
    s_.exists = true;
    s_.config = c;
    // Creating resets the status to a default Status, dropping whatever an earlier service left
    // there.
    s_.status = Status{};
    return std::make_unique<FakeService>(s_);
  }

 private:
  FakeState& s_;
};

}  // namespace

base::Expected<std::unique_ptr<Manager>> FakeApi::Connect() {
  s.calls.push_back("connect");
  if (s.connect_err.failed()) return base::Fail(s.connect_err);
  return std::make_unique<FakeManager>(s);
}

base::Error FakeApi::Dispatch(const std::string& name, ServiceMain main) {
  // Without a dispatch function set, Dispatch fails with the not-connected wording.
  if (dispatch) return dispatch(name, std::move(main));
  return base::Error("The service process could not connect to the service controller.");
}

base::Expected<std::vector<TokenGroup>> FakeApi::TokenGroups() {
  if (s.groups_err.failed()) return base::Fail(s.groups_err);
  return s.groups;
}

}  // namespace vestrano::winsvc::fake
