#include <gtest/gtest.h>

#include <filesystem>

#include "internal/state/state.h"
#include "tests/support/light.h"
#include "tests/support/state_file.h"

namespace vestrano::state {
namespace {

namespace fs = std::filesystem;
using testsupport::StateFileKey;

// A save whose move was refused after the state file was deleted (a scanner
// that shares delete, on Windows) leaves the state only in estado.json.tmp.
// The next save, cut short by a full disk, must not take that copy with it.
TEST(StoreTwin, OnlyWholeCopySurvivesASaveCutShort) {
  testsupport::TempDir dir("state_twin");
  const std::string path = dir.Join("estado.json");
  constexpr int kRecords = 2000;
  ASSERT_TRUE(testsupport::WriteStateFile(path + ".tmp", {.records = kRecords}));
  const std::string whole = testsupport::ReadAll(path + ".tmp");

  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  ASSERT_TRUE((*store)->Get(StateFileKey(kRecords - 1)));
  Record r;
  r.SHA256 = std::string(64, 'f');
  r.File = "nueva.jpg";
  r.State = "PENDIENTE";
  {
    testsupport::FileSizeLimit full(whole.size() / 2);
    base::Error err = (*store)->Put(r);
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(err.text().starts_with("estado: write ")) << err.text();
  }
  EXPECT_EQ(testsupport::ReadAll(path + ".tmp"), whole);
  EXPECT_FALSE(fs::exists(path));

  auto reopened = Store::Open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  for (int i : {0, kRecords / 2, kRecords - 1}) EXPECT_TRUE((*reopened)->Get(StateFileKey(i))) << i;

  // With room again, the change held in memory reaches the file, and the
  // twin, now older than the file, goes.
  ASSERT_TRUE((*store)->Save().ok());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto saved = Store::Open(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_TRUE((*saved)->Get(r.SHA256));
  EXPECT_TRUE((*saved)->Get(StateFileKey(kRecords - 1)));
}

}  // namespace
}  // namespace vestrano::state
