// The stand-in enrollment endpoint of tavro_stub.py (beside this file),
// started once per test process on 127.0.0.1 (HTTPS server and CONNECT proxy
// on free ports) and ended with the process. POSIX only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace vestrano::testsupport {

class StubServer {
 public:
  // The running server. Before returning the first time it points the proxy
  // variables at the stub's proxy, with 127.0.0.1 reached directly, so that
  // clients made afterwards in this process take the proxy for any other host.
  static StubServer& Get();

  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;
  ~StubServer();

  int port() const { return https_port_; }
  int proxy_port() const { return proxy_port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.Join(name); }
  std::string Read(const std::string& name) const { return ReadAll(File(name)); }
  std::string CA() const { return Read("ca.crt"); }
  std::string URL(const std::string& scenario, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(https_port_) + "/s/" + scenario;
  }

  // The requests seen since the last ClearLog, in order.
  std::vector<nlohmann::json> Requests() const;
  void ClearLog() const;

 private:
  StubServer();

  TempDir dir_{"enroll-stub"};
  int pid_ = -1;
  int to_child_ = -1;
  int https_port_ = 0;
  int proxy_port_ = 0;
};

}  // namespace vestrano::testsupport
