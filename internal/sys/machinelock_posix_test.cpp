// The lock as other processes of the machine meet it: the file in /tmp,
// readable by every user whatever the umask, and a flock taken by another
// program (flock(1) of util-linux) counted as a holder.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/sys/sys.h"
#include "tests/support/light.h"

namespace vestrano::sys {
namespace {

using namespace std::chrono_literals;

TEST(MachineLockPosix, ALockFileInTmpThatAnotherProcessHolds) {
  const std::string name =
      "vestrano-test-proceso-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string file = "/tmp/" + name + ".lock";
  const mode_t old = umask(077);
  {
    auto mine = MachineLock::TryLock(name);
    umask(old);
    ASSERT_TRUE(mine.has_value()) << mine.error().text();
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // any user's agent can open it
  }
  testsupport::TempDir tmp("machinelock");
  testsupport::Process holder({"flock", "-n", "-o", file, "-c", "echo tomado; exec sleep 30"}, "",
                              tmp.Join("salida"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return holder.Output() == "tomado\n"; }, 10s))
      << holder.Output();
  auto refused = MachineLock::TryLock(name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrorKind::kLocked)) << refused.error().text();

  kill(-holder.pid(), SIGKILL);  // flock and its command, a group of their own
  holder.Wait(10s);
  auto freed = MachineLock::TryLock(name);
  EXPECT_TRUE(freed.has_value());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vestrano::sys
