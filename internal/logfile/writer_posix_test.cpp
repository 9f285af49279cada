// A disk that fills up in the middle of a line, as the system reports it: a
// write past the file size limit is cut short, then refused.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/light.h"

#include "internal/logfile/logfile.h"

namespace vestrano::logfile {
namespace {

namespace fs = std::filesystem;

using testsupport::FileSizeLimit;
using testsupport::ReadAll;

TEST(LogfileFullDisk, LineCutShortKeepsItsOwnLine) {
  const testsupport::TempDir tmp("logfile_full");
  const fs::path root = fs::path(tmp.path()) / "bitacora";
  const base::Time now = base::Time::FromUnix(1'777'777'777);
  auto w = New(root.string(), [now] { return now; });
  const fs::path path = root / ("vestrano-" + now.Date() + ".log");
  const std::string line = "2026/05/03 03:09:37 ENVIADO toma.jpg sop=1.2.3 \n";
  ASSERT_TRUE(w->Write(line).has_value());

  struct Case {
    const char* name;
    uintmax_t room;  // bytes the disk still takes
  };
  const Case cases[] = {{"cut short", 12}, {"refused whole", 0}};
  std::string want = line;
  for (const auto& c : cases) {
    {
      FileSizeLimit full(fs::file_size(path) + c.room);
      base::Expected<size_t> r = w->Write(line);
      EXPECT_FALSE(r.has_value()) << c.name;
    }
    base::Expected<size_t> r = w->Write(line);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, line.size()) << c.name;
    if (c.room > 0) want += line.substr(0, c.room) + "\n";
    want += line;
    EXPECT_EQ(ReadAll(path), want) << c.name;
  }

  // The next run finds the file cut short.
  {
    FileSizeLimit full(fs::file_size(path) + 7);
    EXPECT_FALSE(w->Write(line).has_value());
  }
  w.reset();
  auto next = New(root.string(), [now] { return now; });
  ASSERT_TRUE(next->Write(line).has_value());
  want += line.substr(0, 7) + "\n" + line;
  EXPECT_EQ(ReadAll(path), want);
}

}  // namespace
}  // namespace vestrano::logfile
