// An in-memory service API for unit tests: one optional service, failure
// switches for each call, and a log of the calls made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/winsvc/api.h"

namespace vestrano::winsvc::fake {

struct FakeState {
  // Failure switches.
  base::Error connect_err, create_err, describe_err, actions_err, start_err, delete_err,
      query_err;
  bool stop_refused = false;
  bool never_stops = false;   // keeps answering stop pending
  int stops_after_queries = 0;  // queries answering stop pending before stopped

  // The service.
  bool exists = false;
  bool deleted = false;
  ServiceConfig config;
  std::string description;
  FailureActions actions;
  Status status;
  int queries = 0;

  std::vector<std::string> calls;
  int open_handles = 0;

  std::vector<TokenGroup> groups;
  base::Error groups_err;
};

class FakeApi : public Api {
 public:
  FakeState s;
  // What Dispatch does: by default it runs main with no requests queued.
  std::function<base::Error(const std::string&, ServiceMain)> dispatch;

  base::Expected<std::unique_ptr<Manager>> Connect() override;
  base::Error Dispatch(const std::string& name, ServiceMain main) override;
  base::Expected<std::vector<TokenGroup>> TokenGroups() override;
};

}  // namespace vestrano::winsvc::fake
