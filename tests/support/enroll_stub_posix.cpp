/*
 * Runs tavro_stub.py as a child python3 process, with the stub's temporary folder as its argument
 * and pipes on its stdin and stdout. The constructor reads the child's first output line, "PORTS
 * <https> <proxy>", and then points the proxy variables at the stub. Requests parses requests.log
 * in that folder as one JSON value per line. The destructor closes the child's stdin, sends
 * SIGTERM and waits for the child.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/enroll_stub.h"

namespace vestrano::testsupport {

StubServer& StubServer::Get() {
  static StubServer server;
  return server;
}

std::vector<nlohmann::json> StubServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Read("requests.log"));
  // A missing log reads as empty and gives no requests. A line that is not complete JSON makes
  // parse throw.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

void StubServer::ClearLog() const { std::filesystem::remove(File("requests.log")); }

StubServer::~StubServer() {
  // The child's stdin is closed before SIGTERM, and waitpid then reaps the child.
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

StubServer::StubServer() {
  // The script is found next to this source file's compiled-in path.
  const std::string script = std::filesystem::path(__FILE__).parent_path() / "tavro_stub.py";
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // In the child, the pipes become its stdin and stdout before exec. If exec fails, the child
  // exits with 127.
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::execlp("python3", "python3", script.c_str(), dir_.path().c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  // Only the first line is read. After that the read end is closed.
  FILE* out = ::fdopen(out_pipe[0], "r");
  char line[128] = {};
  if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr ||
      std::sscanf(line, "PORTS %d %d", &https_port_, &proxy_port_) != 2) {
    throw std::runtime_error("tavro_stub.py did not start");
  }
  std::fclose(out);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
}

}  // namespace vestrano::testsupport
