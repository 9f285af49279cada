/*
 * Tests the day-file log writer against a clock held in the fixture's now_. The writer's lambda
 * reads now_ on every call, so a test can move time between writes. The log folder datos/bitacora
 * does not exist at first; touch drops a one-line file into it to seed purge candidates. Each case
 * then checks file contents, existence or error text after its writes.
 */
#include "internal/logfile/logfile.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/light.h"

namespace vestrano::logfile {
namespace {

namespace fs = std::filesystem;
using base::Time;

using testsupport::ReadAll;

// offset is in seconds east of UTC, so -5 * 3600 is five hours behind.
Time at(int64_t y, int mo, int d, int h, int mi, int s, int32_t offset) {
  return Time::FromCivil(base::Civil{y, mo, d, h, mi, s, 0}, offset);
}

class LogfileTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> writer() {
    // The lambda captures this, so each write sees the current value of now_.
    return New(dir_.string(), [this] { return now_; });
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "viejo\n"; }

  testsupport::TempDir tmp_{"logfile_test"};
  fs::path root_{tmp_.path()};
  fs::path dir_ = root_ / "datos" / "bitacora";
  Time now_ = at(2024, 3, 31, 10, 0, 0, 0);
};

TEST_F(LogfileTest, AppendsToTheDaysFileAcrossRuns) {
  {
    auto w = writer();
    // New makes nothing on disk; the folder appears with the first write.
    EXPECT_FALSE(fs::exists(dir_));  // nothing before the first write
    base::Expected<size_t> r = w->Write("2024/03/31 10:00:00 uno\n");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // 24 is the byte length of the first line: all of it was reported written.
    EXPECT_EQ(*r, 24u);
    EXPECT_EQ(ReadAll(dir_ / "vestrano-2024-03-31.log"), "2024/03/31 10:00:00 uno\n");
    ASSERT_TRUE(w->Write("dos\n").has_value());
  }
  // A second writer opens the existing day file and appends to it; it never truncates.
  auto second_run = writer();
  ASSERT_TRUE(second_run->Write("tres\n").has_value());
  EXPECT_EQ(ReadAll(dir_ / "vestrano-2024-03-31.log"), "2024/03/31 10:00:00 uno\ndos\ntres\n");
}

TEST_F(LogfileTest, NewLocalDayOpensANewFileAndPurgesThen) {
  // A zone five hours behind UTC: the local date, not the UTC one, names the file.
  now_ = at(2024, 5, 1, 23, 59, 59, -5 * 3600);
  auto w = writer();
  ASSERT_TRUE(w->Write("a\n").has_value());
  touch("vestrano-2024-01-01.log");
  ASSERT_TRUE(w->Write("b\n").has_value());
  EXPECT_TRUE(fs::exists(dir_ / "vestrano-2024-01-01.log"));  // no purge within the day

  // One second later the local date is 2 May: rotate opens the new file and purges, which removes
  // the January file.
  now_ = now_.Add(base::kSecond);
  ASSERT_TRUE(w->Write("c\n").has_value());
  EXPECT_EQ(ReadAll(dir_ / "vestrano-2024-05-01.log"), "a\nb\n");
  EXPECT_EQ(ReadAll(dir_ / "vestrano-2024-05-02.log"), "c\n");
  EXPECT_FALSE(fs::exists(dir_ / "vestrano-2024-01-01.log"));
}

TEST_F(LogfileTest, PurgeDeletesOnlyDatedLogsOlderThanThirtyDays) {
  // Clock 2024-03-31 10:00 UTC: the cutoff is 2024-03-01 10:00 UTC.
  fs::create_directories(dir_);
  // A file's date is taken as 00:00 UTC of that day and is deleted when it lies before the cutoff.
  // So 1 March (00:00) is deleted, while 2 March (00:00) is after 1 March 10:00 and stays. Names
  // that do not parse as a real date always stay.
  const std::vector<std::pair<std::string, bool>> names = {
      {"vestrano-2024-03-01.log", false},  // 00:00 UTC of 1 March, before the cutoff
      {"vestrano-2024-03-02.log", true},
      {"vestrano-2020-02-29.log", false},  // a real leap day
      {"vestrano-2019-02-29.log", true},   // no such day
      {"vestrano-2024-02-30.log", true},
      {"vestrano-2023-13-01.log", true},
      {"vestrano-2023-00-10.log", true},
      {"vestrano-2023-01-00.log", true},
      {"vestrano-2024-3-5.log", true},
      {"vestrano-+024-01-01.log", true},
      {"vestrano-2024-01-01x.log", true},
      {"vestrano-2024-01-01.log.bak", true},
      {"vestrano-2024-01-01.LOG", true},
      {"vestrano-.log", true},
      {"otro-2020-01-01.log", true},
  };
  for (const auto& [name, stays] : names) touch(name);
  // "vestrano-2024-02-01.log.d" does not end in .log, so it is skipped even though it is a folder.
  fs::create_directory(dir_ / "vestrano-2024-02-01.log.d");

  ASSERT_TRUE(writer()->Write("x\n").has_value());
  for (const auto& [name, stays] : names) EXPECT_EQ(fs::exists(dir_ / name), stays) << name;
  EXPECT_TRUE(fs::exists(dir_ / "vestrano-2024-03-31.log"));
  EXPECT_TRUE(fs::exists(dir_ / "vestrano-2024-02-01.log.d"));
}

TEST_F(LogfileTest, FailedOpenLosesTheLineAndTheNextWriteRetries) {
  auto w = writer();
  // A folder named like the day's file makes the open fail.
  fs::create_directories(dir_ / "vestrano-2024-03-31.log");  // a folder named like the day's file
  touch("vestrano-2020-01-01.log");
  base::Expected<size_t> r = w->Write("perdida\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("bitácora: ")) << r.error().text();
  // rotate returns before purge, so nothing is deleted.
  EXPECT_TRUE(fs::exists(dir_ / "vestrano-2020-01-01.log"));  // no purge without an open file

  fs::remove(dir_ / "vestrano-2024-03-31.log");
  // With the folder removed, this write retries the rotation, writes only its own line and purges.
  r = w->Write("siguiente\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(ReadAll(dir_ / "vestrano-2024-03-31.log"), "siguiente\n");
  EXPECT_FALSE(fs::exists(dir_ / "vestrano-2020-01-01.log"));
}

TEST_F(LogfileTest, FolderThatCannotBeMadeIsReportedUnchanged) {
  // A file sitting at "datos" makes MkdirAll fail; that error comes back without the "bitácora"
  // prefix.
  std::ofstream(root_ / "datos") << "x";  // a file where the folder should be
  auto w = writer();
  base::Expected<size_t> r = w->Write("x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().starts_with("bitácora")) << r.error().text();

  fs::remove(root_ / "datos");
  EXPECT_TRUE(w->Write("y\n").has_value());
}

TEST_F(LogfileTest, FailedWriteIsReturnedUnchanged) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(dir_);
  // /dev/full opens but fails every write.
  fs::create_symlink("/dev/full", dir_ / "vestrano-2024-03-31.log");
  auto w = writer();
  base::Expected<size_t> r = w->Write("x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().starts_with("bitácora")) << r.error().text();

  fs::remove(dir_ / "vestrano-2024-03-31.log");
  // Within the same day the failed file would stay open; moving the clock a day forward forces
  // rotate to open a real file.
  now_ = now_.Add(base::kHour * 24);
  EXPECT_TRUE(w->Write("y\n").has_value());
  EXPECT_EQ(ReadAll(dir_ / "vestrano-2024-04-01.log"), "y\n");
}

}  // namespace
}  // namespace vestrano::logfile
