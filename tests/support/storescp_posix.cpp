/*
 * Runs DCMTK's storescp as a child process in its own temporary work folder, with received files
 * going to a subfolder and its output to a log file there. The constructor picks a port, a given
 * one or a free one, and starts the process when asked. Start waits until the port is open; Stop
 * ends the process. Files lists the output folder and Stores counts store requests in the log.
 */
#include <signal.h>

#include <filesystem>

#include "tests/support/support.h"

namespace vestrano::testsupport {

namespace fs = std::filesystem;

Storescp::Storescp(std::vector<std::string> args, StorescpOptions o)
    : args_(std::move(args)), opts_(std::move(o)), work_("storescp") {
  out_ = work_.Join("recibido");
  log_ = work_.Join("storescp.log");
  fs::create_directory(out_);
  port_ = opts_.port != 0 ? opts_.port : FreePort();
  if (opts_.start) Start();
}

Storescp::~Storescp() { Stop(); }

void Storescp::Start() {
  // Start does nothing while a process exists, and Stop clears it, so the receiver can be started
  // again on the same port.
  if (proc_ != nullptr) return;
  std::vector<std::string> argv{"storescp"};
  if (opts_.verbose) argv.push_back("-v");
  argv.insert(argv.end(), args_.begin(), args_.end());
  argv.insert(argv.end(), {"-od", out_, std::to_string(port_)});
  proc_ = std::make_unique<Process>(argv, work_.path(), log_, opts_.env);
  // The wait also ends if the process exits, so a failed start does not hold for the full ten
  // seconds.
  WaitFor([this] { return PortOpen(port_) || !proc_->Running(); }, std::chrono::seconds(10),
          std::chrono::milliseconds(10));
}

void Storescp::Stop() {
  if (proc_ == nullptr) return;
  proc_->Signal(SIGTERM);
  // If SIGTERM has not ended the process within five seconds, SIGKILL is sent and the final Wait
  // reaps it.
  if (proc_->Wait(std::chrono::seconds(5)) == -1) proc_->Signal(SIGKILL);
  proc_->Wait();
  proc_.reset();
}

std::vector<std::string> Storescp::Files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(out_)) out.push_back(e.path().string());
  return out;
}

int Storescp::Stores() const {
  const std::string log = Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("Received Store Request", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace vestrano::testsupport
