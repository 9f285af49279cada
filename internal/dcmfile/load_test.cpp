/*
 * Tests LoadFile and Load on files written by the test support. Long values such as Pixel Data
 * stay in the file and later read back the same bytes a whole load gives. Failures to open keep
 * sys's wording, while only bad bytes are kUnsupported. A file changed after loading shows up in
 * read_failure, even when DCMTK writes the value empty and reports success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "internal/dcmfile/dcmfile.h"
#include "internal/sys/sys.h"
#include "tests/support/support.h"

namespace vestrano::dcmfile {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using ::testing::StartsWith;

constexpr const char* kInstance = "1.2.826.0.1.3680043.2.1143.20.1";
// Far above kMaxReadLength (256), so Pixel Data is left in the file and must be read back through
// a later stream.
constexpr size_t kPixelBytes = 300000;

// An ok Error maps to an empty string, so read_failure can be compared with "" directly.
std::string Text(const base::Error& e) { return e.ok() ? "" : e.text(); }

// Null when Pixel Data is absent, which is why callers assert on it before use.
DcmElement* Pixels(DcmFileFormat& ff) {
  DcmElement* e = nullptr;
  return ff.getDataset()->findAndGetElement(DCM_PixelData, e).good() ? e : nullptr;
}

// The pixel values as DCMTK reads them, loaded whole.
std::string PixelBytes(const std::string& path) {
  // DCMTK's own loadFile with its default read length, so every value is in memory; any failure
  // gives an empty string, which the size assertion then rejects.
  DcmFileFormat ff;
  if (ff.loadFile(path.c_str()).bad()) return "";
  const Uint16* v = nullptr;
  unsigned long n = 0;
  if (ff.getDataset()->findAndGetUint16Array(DCM_PixelData, v, &n).bad()) return "";
  // n counts 16-bit values, hence the doubling to get bytes.
  return std::string(reinterpret_cast<const char*>(v), n * 2);
}

TEST(Load, LongValuesStayInTheFileUntilAskedFor) {
  ts::TempDir t;
  const std::string path = t.Join("toma.dcm");
  ts::WriteDICOM(path, ts::kSecondaryCapture, kInstance, kPixelBytes);
  const std::string want = PixelBytes(path);
  ASSERT_GE(want.size(), kPixelBytes);

  auto f = LoadFile(path, kMaxReadLength);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  // The size kept here is what every later stream compares the file against.
  EXPECT_EQ(f->size, static_cast<int64_t>(fs::file_size(path)));
  OFString uid;
  EXPECT_TRUE(f->format->getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
  EXPECT_EQ(uid, kInstance);
  OFString cls;
  EXPECT_TRUE(f->format->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, cls).good());
  EXPECT_EQ(cls, ts::kSecondaryCapture);
  EXPECT_EQ(f->format->getDataset()->getOriginalXfer(), EXS_LittleEndianExplicit);

  DcmElement* px = Pixels(*f->format);
  ASSERT_NE(px, nullptr);
  // Not loaded yet: getUint16Array below makes DCMTK open the file again at the value's offset.
  EXPECT_FALSE(px->valueLoaded());
  Uint16* v = nullptr;
  ASSERT_TRUE(px->getUint16Array(v).good());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), want.size()), want);
  // A later read that succeeds leaves read_failure ok.
  EXPECT_EQ(Text(*f->read_failure), "");

  // Load is LoadFile without the rest.
  auto ff = Load(path, kMaxReadLength);
  ASSERT_TRUE(ff.has_value());
  EXPECT_TRUE((*ff)->getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good());
  EXPECT_EQ(uid, kInstance);
}

TEST(Load, OnlyTheBytesMakeAVerdict) {
  ts::TempDir t;
  const std::string good = t.Join("toma.dcm");
  ts::WriteDICOM(good, ts::kSecondaryCapture, kInstance);
  const std::string bytes = ts::ReadAll(good);
  struct Case {
    const char* name;
    std::string path;
    bool unsupported;
    // An empty prefix accepts any text, for the cases whose wording comes from DCMTK.
    std::string prefix;  // of the error's text
  } cases[] = {
      {"missing", t.Join("no-existe.dcm"), false, "open " + t.Join("no-existe.dcm") + ": "},
      {"under a missing folder", t.Join("no/existe.dcm"), false, "open " + t.Join("no/existe.dcm") + ": "},
      {"no DICM", t.Write("texto.dcm", std::string(200, 'a')), true, ""},
      {"cut short in the data set", t.Write("corto.dcm", bytes.substr(0, bytes.size() / 2)), true, ""},
      {"cut short in the meta group", t.Write("cabecera.dcm", bytes.substr(0, 150)), true, ""},
  };
  for (const auto& c : cases) {
    auto f = LoadFile(c.path, kMaxReadLength);
    ASSERT_FALSE(f.has_value()) << c.name;
    // Missing files and folders fail at open and are not kUnsupported; bytes without DICM or cut
    // short are.
    EXPECT_EQ(f.error().Is(base::ErrorKind::kUnsupported), c.unsupported) << c.name << ": " << f.error().text();
    EXPECT_THAT(f.error().text(), StartsWith(c.prefix)) << c.name;
    // Text turns DCMTK's line feeds into "; ", so no error text may hold one.
    EXPECT_EQ(f.error().text().find('\n'), std::string::npos) << c.name;
  }
}

// DCMTK reads a value it left in the file by opening the file again: what
// happened to the file meanwhile is a read failure, kept for the caller.
TEST(Load, ValueLeftInAFileThatChangedIsAReadFailure) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    std::string want;  // the read failure, after the path
  } cases[] = {
      {"removed", [](const std::string& p) { fs::remove(p); }, ": "},
      {"cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1000); }, ": el archivo cambió de tamaño ("},
      {"grown", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) + 10); }, ": el archivo cambió de tamaño ("},
  };
  for (const auto& c : cases) {
    ts::TempDir t;
    const std::string path = t.Join("toma.dcm");
    ts::WriteDICOM(path, ts::kSecondaryCapture, kInstance, kPixelBytes);
    auto f = LoadFile(path, kMaxReadLength);
    ASSERT_TRUE(f.has_value()) << c.name;
    // Changed after LoadFile but before the value is asked for, so only the reopening stream sees
    // it.
    c.change(path);
    DcmElement* px = Pixels(*f->format);
    ASSERT_NE(px, nullptr);
    Uint16* v = nullptr;
    // DCMTK may report the failure as a bad condition or only as a null array; either passes.
    EXPECT_TRUE(px->getUint16Array(v).bad() || v == nullptr) << c.name;
    const base::Error& failure = *f->read_failure;
    EXPECT_TRUE(failure.failed()) << c.name;
    EXPECT_FALSE(failure.Is(base::ErrorKind::kUnsupported)) << c.name;
    // A removed file fails to open; a resized one opens but fails the size check, worded as a
    // read.
    EXPECT_THAT(Text(failure), StartsWith(std::string(c.name) == "removed" ? "open " + path : "read " + path)) << c.name;
    EXPECT_NE(Text(failure).find(c.want), std::string::npos) << c.name << ": " << Text(failure);
  }
}

// DCMTK writes a value it cannot begin to read as empty, and reports
// success: read_failure is the only sign that the written data set lacks it.
TEST(Load, ValueThatCannotBeReadIsWrittenEmptyAndOnlyReadFailureSaysSo) {
  ts::TempDir t;
  const std::string path = t.Join("toma.dcm"), copy = t.Join("copia.dcm");
  ts::WriteDICOM(path, ts::kSecondaryCapture, kInstance, kPixelBytes);
  auto f = LoadFile(path, kMaxReadLength);
  ASSERT_TRUE(f.has_value());
  fs::remove(path);
  OFCondition c = f->format->saveFile(copy.c_str(), EXS_LittleEndianExplicit);
  EXPECT_TRUE(c.good()) << c.text();
  // saveFile succeeded, yet the copy is smaller than the pixel bytes alone, so Pixel Data was
  // written empty.
  EXPECT_LT(fs::file_size(copy), kPixelBytes);
  EXPECT_THAT(Text(*f->read_failure), StartsWith("open " + path + ": "));
}

}  // namespace
}  // namespace vestrano::dcmfile
