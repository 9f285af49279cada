#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/watch/watch.h"
#include "tests/support/light.h"

namespace vestrano::watch {
namespace {

namespace fs = std::filesystem;

// While it lives, this thread acts as an unprivileged user when the test
// runs as root, so that a folder's permissions are enforced. The raw system
// call changes the calling thread alone (the C library's would change all).
class Unprivileged {
 public:
  Unprivileged() {
    if (::geteuid() == 0) dropped_ = ::syscall(SYS_setresuid, -1, 65534, -1) == 0;
  }
  ~Unprivileged() {
    if (dropped_) ::syscall(SYS_setresuid, -1, 0, -1);
  }

 private:
  bool dropped_ = false;
};

TEST(WatchPosix, FolderThatCannotBeListedIsLoggedOncePerCause) {
  const testsupport::TempDir tmp("watch-posix");
  const fs::path dir = tmp.path();
  const fs::path root = dir / "carpeta";
  const fs::path sub = root / "a";
  fs::create_directories(sub);
  fs::permissions(dir, fs::perms::all);  // walkable by the unprivileged user too
  std::ofstream(root / "b.jpg") << "b";
  std::ofstream(sub / "x.jpg") << "x";

  std::vector<std::string> lines;
  Watcher w(root.string(), 1, [&](const std::string& line) { lines.push_back(line); });
  auto scan = [&] {
    Unprivileged as_user;
    auto got = w.Scan();
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> rels;
    if (got) {
      for (const auto& f : *got) rels.push_back(f.Rel);
    }
    return rels;
  };
  const std::string line = "carpeta no legible: open " + sub.string() + ": Permission denied";

  fs::permissions(sub, fs::perms::none);
  for (int i = 0; i < 3; ++i) scan();
  EXPECT_EQ(lines, std::vector<std::string>{line});

  fs::permissions(sub, fs::perms::all);  // listable again: nothing more to say, its file comes in
  scan();
  EXPECT_EQ(scan(), std::vector<std::string>{"a/x.jpg"});
  EXPECT_EQ(lines.size(), 1u);

  fs::permissions(sub, fs::perms::none);  // closed anew: said anew
  scan();
  fs::permissions(sub, fs::perms::all);
  EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace vestrano::watch
