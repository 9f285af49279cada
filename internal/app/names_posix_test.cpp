// Capture names that only POSIX file systems allow: bytes that are not UTF-8
// and control characters.
#include <gtest/gtest.h>

#include "internal/app/fixture_test.h"
#include "internal/base/text.h"

namespace vestrano::app::testing {
namespace {

TEST_F(PassTest, NamesReachTheManifestAsUTF8AndTheLogAsOneLine) {
  // The name holds a 0xFF byte that is not UTF-8, a newline and an escape byte; POSIX accepts all
  // three in a file name.
  const std::string rel = "ca\xffp\n2026-01-01 FALLIDO\x1b[2J.dcm";
  // Expected manifest form: the 0xFF byte is replaced by the UTF-8 encoding of U+FFFD, and the
  // newline and escape are kept as they are.
  const std::string shown = "ca\xef\xbf\xbdp\n2026-01-01 FALLIDO\x1b[2J.dcm";
  Write(rel, DICOM("1.2.3", "1.2.3.30"));
  Pass();

  std::vector<std::string> files;
  for (const auto& r : Rows()) files.push_back(r[kFile]);
  // Both rows that Rows() returns carry the name.
  EXPECT_EQ(files, (std::vector<std::string>{shown, shown}));
  for (const auto& e : fs::directory_iterator(fs::path(data_) / "manifiesto")) {
    EXPECT_TRUE(base::text::ValidUTF8(ReadAll(e.path().string()))) << e.path();
  }
  // In the log the newline and escape appear as \x0a and \x1b text, so each entry stays on one
  // line.
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "DETECTADO ca\xef\xbf\xbdp\\x0a2026-01-01 FALLIDO\\x1b[2J.dcm sop=1.2.3.30 ",
                       "ENVIADO ca\xef\xbf\xbdp\\x0a2026-01-01 FALLIDO\\x1b[2J.dcm sop=1.2.3.30 ",
                   }));
}

}  // namespace
}  // namespace vestrano::app::testing
