/*
 * Drives a Watcher over a real temporary tree and checks what each Scan hands over. Write sets the
 * bytes and a modification time to the quarter second, so a test decides exactly when size or time
 * change. ScanTimes turns a run of scans into one row of handed-over Rel values per scan, empty
 * rows included, so each expectation reads as a table.
 */
#include "internal/watch/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/path.h"
#include "tests/support/light.h"

namespace vestrano::watch {
namespace {

namespace fs = std::filesystem;

// Base of every written modification time; tests add whole seconds to it so that two writes get
// equal or different times at will.
constexpr int64_t kBaseUnix = 1'700'000'000;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  // Writes rel under the root with the given bytes and a modification time of
  // kBaseUnix + mtime seconds and a quarter, so rewrites can restore a time exactly.
  std::string Write(const std::string& rel, const std::string& bytes, int mtime = 0) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Truncating makes a shorter rewrite shrink the file, so "123" written after "1234" reads back
    // as size 3.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    auto t = std::chrono::sys_seconds(std::chrono::seconds(kBaseUnix + mtime)) +
             std::chrono::milliseconds(250);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
    return p.string();
  }

  static std::vector<std::string> Rels(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Rel);
    return out;
  }

  // Scans n times and gives the Rel values handed over by each scan.
  static std::vector<std::vector<std::string>> ScanTimes(Watcher& w, int n) {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < n; ++i) {
      auto r = w.Scan();
      // The error text is streamed only when the check fails, and a failed scan still adds an
      // empty row so the table keeps n rows.
      EXPECT_TRUE(r.has_value()) << r.error().text();
      out.push_back(r ? Rels(*r) : std::vector<std::string>{});
    }
    return out;
  }

  testsupport::TempDir tmp_{"watch-test"};
  // Members start in declaration order, so tmp_ exists before dir_ and root_ are derived from it;
  // dir_ lies outside the watched root.
  fs::path dir_{tmp_.path()};
  std::string root_ = (dir_ / "carpeta").string();
};

using Hands = std::vector<std::vector<std::string>>;
const std::vector<std::string> kNone;
const std::vector<std::string> kA = {"a.jpg"};

TEST_F(WatchTest, HandsOverAfterStableChecksPlusOneScansAndOnlyOnce) {
  struct Case {
    int32_t checks;
    Hands want;
  };
  // Each case sees the file on the first scan and then needs checks further agreeing scans: with
  // 2, scans one to three agree and the third hands it over, and later scans stay empty since
  // nothing changes.
  const Case cases[] = {
      {1, {kNone, kA, kNone, kNone, kNone}},
      {2, {kNone, kNone, kA, kNone, kNone}},
      {3, {kNone, kNone, kNone, kA, kNone}},
  };
  for (const auto& c : cases) {
    Write("a.jpg", "x");
    Watcher w = New(root_, c.checks);
    EXPECT_EQ(ScanTimes(w, 5), c.want) << "stableChecks " << c.checks;
  }
}

TEST_F(WatchTest, FileValuesAreThoseTheRunAgreedOn) {
  Write("a.jpg", "12345", 7);
  Watcher w = New(root_, 1);
  ASSERT_TRUE(w.Scan());
  auto r = w.Scan();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const File& f = (*r)[0];
  EXPECT_EQ(f.Path, base::path::Join(root_, "a.jpg"));
  EXPECT_EQ(f.Rel, "a.jpg");
  EXPECT_EQ(f.Size, 5);
  EXPECT_EQ(f.ModTime.Unix(), kBaseUnix + 7);
  EXPECT_EQ(f.ModTime.Nanosecond(), 250'000'000);
}

TEST_F(WatchTest, ChangesRestartTheCount) {
  Watcher w = New(root_, 2);
  Write("a.jpg", "1");
  EXPECT_EQ(ScanTimes(w, 2), (Hands{kNone, kNone}));
  Write("a.jpg", "12", 1);  // grows before it was stable
  // With 2 checks the change restarts the streak: scans one, two and three of this row agree on
  // "12", and the third hands the file over.
  EXPECT_EQ(ScanTimes(w, 3), (Hands{kNone, kNone, kA}));
  Write("a.jpg", "123", 2);  // rewritten after the hand-over
  EXPECT_EQ(ScanTimes(w, 4), (Hands{kNone, kNone, kA, kNone}));
  // Only the modification time changes: handed over again too.
  Write("a.jpg", "123", 3);
  EXPECT_EQ(ScanTimes(w, 3), (Hands{kNone, kNone, kA}));
  // Back to exactly the handed-over values before the other ones were stable: not again.
  Write("a.jpg", "1234", 4);
  EXPECT_EQ(ScanTimes(w, 1), (Hands{kNone}));
  Write("a.jpg", "123", 3);
  // Stable again on exactly the values last handed over, so no scan of this row hands it over.
  EXPECT_EQ(ScanTimes(w, 4), (Hands{kNone, kNone, kNone, kNone}));
}

TEST_F(WatchTest, FilesMissingFromOneScanAreForgotten) {
  Watcher w = New(root_, 1);
  Write("a.jpg", "x");
  Write("sub/b.jpg", "y");
  // Both come out on the second scan, the root's own file first because "a.jpg" sorts before
  // "sub".
  ASSERT_EQ(ScanTimes(w, 2), (Hands{kNone, {"a.jpg", base::path::Join("sub", "b.jpg")}}));

  // a.jpg deleted and written again with its old values; sub moved away for one scan.
  fs::remove(fs::path(root_) / "a.jpg");
  fs::rename(fs::path(root_) / "sub", dir_ / "sub");
  EXPECT_EQ(ScanTimes(w, 1), (Hands{kNone}));
  Write("a.jpg", "x");
  fs::rename(dir_ / "sub", fs::path(root_) / "sub");
  // Forgotten files count from zero: a first sighting, the hand-over on the next scan, then
  // nothing.
  EXPECT_EQ(ScanTimes(w, 3), (Hands{kNone, {"a.jpg", base::path::Join("sub", "b.jpg")}, kNone}));
}

TEST_F(WatchTest, ForgetHandsTheFileOverAgainOnceStable) {
  Watcher w = New(root_, 2);
  std::string p = Write("a.jpg", "x");
  ASSERT_EQ(ScanTimes(w, 3), (Hands{kNone, kNone, kA}));
  // After Forget the same unchanged file needs the full three scans again before it is handed
  // over.
  w.Forget(p);
  EXPECT_EQ(ScanTimes(w, 4), (Hands{kNone, kNone, kA, kNone}));
  w.Forget(base::path::Join(root_, "unknown.jpg"));  // harmless
}

TEST(IsCandidate, NameFilter) {
  struct Case {
    const char* name;
    bool want;
  };
  // Names are judged by the part from the last dot: "a.b.jpg" passes, "archivo." and "a.jpeg "
  // carry extensions not in the list, a name without a dot (the empty one too) has the accepted
  // empty extension, and "dicomdir.dcm" passes since only the exact names are excluded.
  const Case cases[] = {
      {"IMG_0001.JPG", true},  {"scan.JPEG", true},     {"serie.dicom", true},
      {"x.Dcm", true},         {"a.bmp", true},         {"IM0001", true},
      {"IM000001", true},      {"a.b.jpg", true},       {"", true},
      {".DS_Store", false},    {"~$x.jpg", false},      {".jpg", false},
      {"Thumbs.db", false},    {"THUMBS.DB", false},    {"DICOMDIR", false},
      {"dicomdir", false},     {"dicomdir.dcm", true},  {"1.2.840.113619.5", false},
      {"foto.png", false},     {"archivo.", false},     {"a.jpg.tmp", false},
      {"foto.jpg~", false},    {"a.jpeg ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCandidate(c.name), c.want) << '"' << c.name << '"';
}

TEST_F(WatchTest, WalkOrderAndFilteredNames) {
  Write("B.jpg", "1");
  Write("a/x.jpg", "2");
  Write("a.jpg", "3");
  Write(".cache/IM0001", "4");
  Write("~tmp/c.dcm", "5");
  Write("a/.DS_Store", "6");
  Write("a/~$x.jpg", "7");
  Write("Thumbs.db", "8");
  Write("DICOMDIR", "9");
  Write("a/foto.png", "10");
  Write("z/y/scan.JPEG", "11");
  Watcher w = New(root_, 1);
  ASSERT_EQ(ScanTimes(w, 1), (Hands{kNone}));
  auto J = [](const char* a, const char* b) { return base::path::Join(a, b); };
  // Byte order puts "." before upper case, upper before lower, and lower before "~"; "a" sorts
  // before "a.jpg", so a/x.jpg follows its folder and comes before a.jpg. Folders starting with
  // "." or "~" are still walked, because the name rule applies to files.
  EXPECT_EQ(ScanTimes(w, 1), (Hands{{J(".cache", "IM0001"), "B.jpg", J("a", "x.jpg"), "a.jpg",
                                     J("z/y", "scan.JPEG"), J("~tmp", "c.dcm")}}));
}

TEST_F(WatchTest, LinksBelowTheRootAreNotFollowed) {
  Write("a.jpg", "1");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "o.jpg") << "o";
  std::error_code ec;
  fs::create_directory_symlink(dir_ / "outside", fs::path(root_) / "linkdir", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(dir_ / "outside" / "o.jpg", fs::path(root_) / "link.jpg");
  // IMLINK has a name that would pass the filter, so only the rule against following links keeps
  // it out.
  fs::create_symlink(dir_ / "outside", fs::path(root_) / "IMLINK");
  Watcher w = New(root_, 1);
  EXPECT_EQ(ScanTimes(w, 3), (Hands{kNone, kA, kNone}));
}

TEST_F(WatchTest, RootThatIsALinkToAFolderIsWalkedInside) {
  Write("sub/a.jpg", "1");
  fs::path link = dir_ / "enlace";
  std::error_code ec;
  fs::create_directory_symlink(root_, link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  Watcher w = New(link.string(), 1);
  ASSERT_TRUE(w.Scan());
  auto r = w.Scan();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Path keeps the link's name rather than the folder it points to, and Rel is taken against the
  // link.
  EXPECT_EQ((*r)[0].Path, base::path::Join(link.string(), base::path::Join("sub", "a.jpg")));
  EXPECT_EQ((*r)[0].Rel, base::path::Join("sub", "a.jpg"));
}

TEST_F(WatchTest, RootThatIsAFile) {
  struct Case {
    const char* name;
    bool handed;
  };
  for (const Case& c : {Case{"IM0001", true}, Case{"toma.jpg", true}, Case{"foto.png", false}}) {
    fs::path p = dir_ / c.name;
    std::ofstream(p) << "x";
    Watcher w = New(p.string(), 1);
    ASSERT_TRUE(w.Scan());
    auto r = w.Scan();
    ASSERT_TRUE(r);
    if (!c.handed) {
      EXPECT_TRUE(r->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0].Path, p.string());
    EXPECT_EQ((*r)[0].Rel, ".");
    EXPECT_EQ((*r)[0].Size, 1);
  }
}

TEST_F(WatchTest, RootThatComesAndGoesKeepsItsCounts) {
  Write("a.jpg", "1");
  Watcher w = New(root_, 2);
  ASSERT_EQ(ScanTimes(w, 1), (Hands{kNone}));
  fs::rename(root_, dir_ / "away");
  for (int i = 0; i < 3; ++i) {
    auto r = w.Scan();
    EXPECT_FALSE(r.has_value());
  }
  fs::rename(dir_ / "away", root_);
  // The failed scans neither counted nor reset: the scan before the root left was the first
  // sighting, so the first scan back is the second agreeing one, and the next, the third, hands
  // the file over.
  EXPECT_EQ(ScanTimes(w, 3), (Hands{kNone, kA, kNone}));
}

TEST_F(WatchTest, MissingRootFailsWithThePlatformError) {
  Watcher w = New((dir_ / "nada").string(), 1);
  auto r = w.Scan();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("nada"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace vestrano::watch
