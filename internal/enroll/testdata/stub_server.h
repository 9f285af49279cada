// Test helper: the stand-in enrollment endpoint of tavro_stub.py, started
// once per test process on 127.0.0.1 (HTTPS server and CONNECT proxy on free
// ports) and ended with the process. POSIX only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vestrano::enroll::testing {

class StubServer {
 public:
  // The running server. Before returning the first time it points the proxy
  // variables at the stub's proxy, with 127.0.0.1 reached directly, so that
  // clients made afterwards in this process take the proxy for any other host.
  static StubServer& Get() {
    static StubServer server;
    return server;
  }

  int port() const { return https_port_; }
  int proxy_port() const { return proxy_port_; }
  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string CA() const { return Read("ca.crt"); }
  std::string URL(const std::string& scenario, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(https_port_) + "/s/" + scenario;
  }

  // The requests seen since the last ClearLog, in order.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(File("requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void ClearLog() const { std::filesystem::remove(File("requests.log")); }

  ~StubServer() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  StubServer() {
    char tmpl[] = "/tmp/enroll-stub-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::string script = std::filesystem::path(__FILE__).parent_path() / "tavro_stub.py";
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      ::execlp("python3", "python3", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    FILE* out = ::fdopen(out_pipe[0], "r");
    char line[128] = {};
    if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr ||
        std::sscanf(line, "PORTS %d %d", &https_port_, &proxy_port_) != 2) {
      throw std::runtime_error("tavro_stub.py did not start");
    }
    std::fclose(out);
    std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
  }

  std::string dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int https_port_ = 0;
  int proxy_port_ = 0;
};

}  // namespace vestrano::enroll::testing
