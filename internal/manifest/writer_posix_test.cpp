// A disk that fills up in the middle of a row, as the system reports it: a
// write past the file size limit is cut short, then refused.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/light.h"

#include "internal/manifest/manifest.h"

namespace vestrano::manifest {
namespace {

namespace fs = std::filesystem;

using testsupport::FileSizeLimit;
using testsupport::ReadAll;

TEST(ManifestFullDisk, RowCutShortKeepsItsOwnLine) {
  const testsupport::TempDir tmp("manifest_full");
  const fs::path root = fs::path(tmp.path()) / "datos";
  const base::Time now = base::Time::FromUnix(1'777'777'777);
  auto w = NewWriter((root / "manifiesto").string(), [now] { return now; });
  Entry e;
  e.Source = "ECO-1";
  e.File = "toma.jpg";
  e.SHA256 = std::string(64, 'b');
  e.State = "ENVIADO";
  ASSERT_TRUE(w->Append(e).ok());
  const std::string path = w->Path(now);
  const std::string first = ReadAll(path);
  const std::string row = first.substr(first.find('\n') + 1);

  struct Case {
    const char* name;
    uintmax_t room;  // bytes the disk still takes
  };
  const Case cases[] = {{"cut short", 20}, {"refused whole", 0}};
  std::string want = first;
  for (const auto& c : cases) {
    {
      FileSizeLimit full(fs::file_size(path) + c.room);
      EXPECT_TRUE(w->Append(e).failed()) << c.name;
    }
    ASSERT_TRUE(w->Append(e).ok()) << c.name;
    if (c.room > 0) want += row.substr(0, c.room) + "\n";
    want += row;
    EXPECT_EQ(ReadAll(path), want) << c.name;
  }
}

}  // namespace
}  // namespace vestrano::manifest
