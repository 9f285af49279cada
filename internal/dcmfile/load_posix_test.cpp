#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "internal/dcmfile/dcmfile.h"
#include "tests/support/support.h"

namespace vestrano::dcmfile {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

constexpr const char* kInstance = "1.2.826.0.1.3680043.2.1143.20.2";

TEST(LoadPosix, FolderOrUnreadableFileIsAReadFailure) {
  ts::TempDir t;
  fs::create_directories(t.Join("carpeta.dcm"));
  auto f = LoadFile(t.Join("carpeta.dcm"), kMaxReadLength);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "read " + t.Join("carpeta.dcm") + ": Is a directory");
  EXPECT_EQ(f.error().kind(), base::ErrorKind::kNone);
}

// DCMTK's own opens of a path of 260 bytes or more fail under the shim, as
// they do on Windows without long-path support; Load still reads the file,
// also the values it left in it.
TEST(LoadPosix, LongPathLoadsWhereDCMTKCannotOpenIt) {
  if (!ts::UnderShortPaths()) {
    ts::Outcome o = ts::RunUnderShortPaths("LoadPosix.LongPathLoadsWhereDCMTKCannotOpenIt");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
    return;
  }
  ts::TempDir t;
  const std::string dir = ts::LongPathDir(t.path());
  fs::create_directories(dir);
  const std::string path = dir + "/toma.dcm";
  ASSERT_GE(path.size(), 260u);
  // Written at a short path (DCMTK writes it) and moved.
  ts::WriteDICOM(t.Join("toma.dcm"), ts::kSecondaryCapture, kInstance, 100000);
  DcmFileFormat whole;
  ASSERT_TRUE(whole.loadFile(t.Join("toma.dcm").c_str()).good());
  const Uint16* want = nullptr;
  unsigned long words = 0;
  ASSERT_TRUE(whole.getDataset()->findAndGetUint16Array(DCM_PixelData, want, &words).good());
  fs::rename(t.Join("toma.dcm"), path);

  // The shim holds: DCMTK by itself cannot open the file.
  errno = 0;
  EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  DcmFileFormat direct;
  EXPECT_TRUE(direct.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_fileOnly).bad());

  auto f = LoadFile(path, kMaxReadLength);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  OFString uid;
  EXPECT_TRUE(f->format->getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
  EXPECT_EQ(uid, kInstance);
  const Uint16* got = nullptr;
  unsigned long got_words = 0;
  ASSERT_TRUE(f->format->getDataset()->findAndGetUint16Array(DCM_PixelData, got, &got_words).good());
  ASSERT_EQ(got_words, words);
  EXPECT_EQ(std::memcmp(got, want, words * 2), 0);
  EXPECT_TRUE(f->read_failure->ok());

  // A file missing at such a path is a read failure, not a verdict.
  auto missing = LoadFile(dir + "/no-existe.dcm", kMaxReadLength);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir + "/no-existe.dcm: No such file or directory");
  EXPECT_FALSE(missing.error().Is(base::ErrorKind::kUnsupported));
}

}  // namespace
}  // namespace vestrano::dcmfile
