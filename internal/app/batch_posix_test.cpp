// The pass against the scriptable receiver of the test support, which ends
// the association whenever one given SOP instance arrives: POSIX only.
#include <gtest/gtest.h>

#include "internal/app/fixture_test.h"
#include "tests/support/receiver.h"

namespace vestrano::app::testing {
namespace {

// The file whose store ends the association leads its batch (due records go
// oldest first, then by name) at every retry; the files behind it are not
// charged with its failure and go out at the next pass, while it alone keeps
// retrying with its growing delay.
TEST_F(PassTest, AFileThatEndsTheAssociationHoldsNoBatchHostage) {
  const std::string culprit_sop = "1.2.826.0.1.3680043.9.7.1";
  testsupport::Script script;
  script.abort_on_instance = culprit_sop;
  testsupport::Receiver receiver(script);
  send::Options opts;
  opts.Server = "127.0.0.1:" + std::to_string(receiver.port());
  opts.CalledAE = "TAVRO_STORE";
  opts.CallingAE = "ESTACION1";
  opts.Insecure = true;
  auto sender = send::New(opts);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  sender_in_use_ = &*sender;
  Start();

  const std::string culprit = DICOM("1.2.826.0.1.3680043.9.7", culprit_sop);
  const std::string good = DICOM("1.2.826.0.1.3680043.9.7", "1.2.826.0.1.3680043.9.7.2");
  const std::string jpeg = MakeJPEG(32, 24, 1);
  Write("a.dcm", culprit);
  Write("b.dcm", good);
  Write("c.jpg", jpeg);
  Pass();  // taken in and sent: the culprit's store ends the association

  auto culprit_rec = RecordOf(culprit);
  ASSERT_TRUE(culprit_rec.has_value());
  EXPECT_EQ(culprit_rec->State, "PENDIENTE");
  EXPECT_EQ(culprit_rec->Attempts, 1);
  for (const std::string* bytes : {&good, &jpeg}) {
    auto rec = RecordOf(*bytes);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "PENDIENTE");
    EXPECT_EQ(rec->Attempts, 0);  // never offered: not charged
    EXPECT_FALSE(rec->NextAttempt.After(now_));
  }

  Tick();  // the next pass, the culprit still waiting for its delay
  EXPECT_EQ(RecordOf(good)->State, "ENVIADO");
  EXPECT_EQ(RecordOf(jpeg)->State, "ENVIADO");
  EXPECT_EQ(RecordOf(culprit)->Attempts, 1);

  now_ = now_.Add(base::kMinute);  // its delay over: it fails again, alone
  Tick();
  culprit_rec = RecordOf(culprit);
  EXPECT_EQ(culprit_rec->State, "PENDIENTE");
  EXPECT_EQ(culprit_rec->Attempts, 2);
  EXPECT_TRUE(culprit_rec->NextAttempt.Equal(now_.Add(base::kMinute * 2)));
  EXPECT_EQ(RowsOf("ENVIADO").size(), 2u);
  EXPECT_EQ(RowsOf("REINTENTO").size(), 2u);
}

}  // namespace
}  // namespace vestrano::app::testing
