// A service for the stand-in manager's tests. It appends what happens to
// $WINSVC_TEST_OUT/log; $WINSVC_TEST_MODE "exit" makes its run end by itself,
// anything else waits for the stop notice.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/winsvc/winsvc.h"

namespace {

void note(const std::string& line) {
  const char* out = std::getenv("WINSVC_TEST_OUT");
  if (out == nullptr) return;
  std::ofstream(std::string(out) + "/log", std::ios::app) << line << " " << ::getpid() << "\n";
}

}  // namespace

int main() {
  using namespace vestrano;
  winsvc::RoleTest role = winsvc::IsService();
  if (!role.service) {
    note("console");
    return 3;
  }
  const char* name = std::getenv("WINSVC_TEST_NAME");
  const char* mode = std::getenv("WINSVC_TEST_MODE");
  const bool exit_early = mode != nullptr && std::string(mode) == "exit";
  base::Error err = winsvc::Run(name != nullptr ? name : "", [&](base::Notice& stop) {
    note("run");
    if (exit_early) return;
    // Bounded, so that a test killed half-way leaves nothing running for long.
    if (!stop.WaitFor(base::kSecond * 120)) return;
    note("stopped");
  });
  note(err.ok() ? "returned" : "failed " + err.text());
  return err.ok() ? 0 : 1;
}
