/*
 * Lets a test run its own gtest binary again on chosen cases, with the shim preloaded and a marker
 * variable set, so the child can learn from UnderShortPaths that long paths fail. LongPathDir
 * builds the deep folder such cases write into.
 */
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/light.h"

namespace vestrano::testsupport {

namespace {
constexpr const char* kMarker = "VESTRANO_SHORT_PATHS";
}

bool UnderShortPaths() { return std::getenv(kMarker) != nullptr; }

Outcome RunUnderShortPaths(const std::string& gtest_filter) {
  char self[4096];
  // readlink does not add a terminator, so one byte is kept free for the one written at n.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("RunUnderShortPaths: /proc/self/exe");
  self[n] = '\0';
  RunOptions o;
  o.env = {std::string("LD_PRELOAD=") + VESTRANO_SHORT_PATHS_SHIM, std::string(kMarker) + "=1"};
  o.timeout = std::chrono::minutes(2);
  return Run({self, "--gtest_filter=" + gtest_filter}, o);
}

std::string LongPathDir(const std::string& under) {
  std::string dir = under;
  // Folders of 50 characters, until the path of a file in it passes 260 bytes.
  for (int i = 0; dir.size() < 280; ++i) {
    dir += "/carpeta-de-nombre-largo-" + std::to_string(i) + std::string(24, 'x');
  }
  return dir;
}

}  // namespace vestrano::testsupport
