// The agent with the state file of a station that has delivered for years:
// 300,000 records (about 150 MB) load, a new capture is delivered and
// recorded, and the agent's memory stays near the file's size.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/state/state.h"
#include "tests/harness.h"
#include "tests/support/state_file.h"

namespace vestrano::e2e {
namespace {

namespace fs = std::filesystem;

TEST(StateAtScale, LoadsYearsOfRecordsAndDeliversANewCapture) {
  constexpr int kRecords = 300'000;
  Receiver receiver(testsupport::FreePort());
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  const std::string state = st.data() + "/estado.json";
  ASSERT_TRUE(testsupport::WriteStateFile(state, {kRecords}));
  const auto file_bytes = static_cast<long>(fs::file_size(state));

  auto agent = st.Start();
  ASSERT_TRUE(WaitFor([&] { return st.Log().find("vigilando " + st.watch()) != std::string::npos; }, seconds(60)))
      << agent->Output() << st.Log();
  // A DICOM capture: it rewrites the whole file twice (recorded, then
  // delivered), which at this size is most of the test's time.
  const std::string source = st.root() + "/nueva-original.dcm";
  testsupport::WriteDICOM(source, testsupport::kCT, "1.2.826.0.1.3680043.2.1143.7003.1");
  const std::string dicom = st.Drop("nueva.dcm", ReadAll(source));
  ASSERT_TRUE(WaitFor([&] { return st.HasRow("nueva.dcm", "ENVIADO"); }, seconds(90))) << st.Log();
  agent->Signal(SIGINT);
  ASSERT_EQ(agent->Wait(seconds(30)), 0) << agent->Output();
  EXPECT_EQ(receiver.Stores(), 1);

  // Everything that was there is still there, and the new capture with it.
  auto store = state::Store::Open(state);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  for (int i : {0, kRecords / 2, kRecords - 1}) {
    auto r = (*store)->Get(testsupport::StateFileKey(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->State, "ENVIADO");
  }
  auto fresh = (*store)->Get(Sha256Hex(dicom));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->State, "ENVIADO");
  EXPECT_EQ(fresh->File, "nueva.dcm");
  EXPECT_GT(static_cast<long>(fs::file_size(state)), file_bytes);

  // The records in memory take less than the file; 64 MB for the rest of the program.
  EXPECT_LT(agent->PeakKiB() * 1024, file_bytes + (64L << 20))
      << "file " << file_bytes / 1024 << " KiB, peak " << agent->PeakKiB() << " KiB";
}

}  // namespace
}  // namespace vestrano::e2e
