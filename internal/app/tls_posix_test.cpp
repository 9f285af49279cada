// The pass end to end against DCMTK's storescp over TLS, with the station's
// client certificate: POSIX only (it starts the receiver as a child process).
#ifndef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/app/fixture_test.h"
#include "internal/base/path.h"
#include "tests/support/support.h"

namespace vestrano::app::testing {
namespace {

// True when the shell command exits with status 0; its output is discarded.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Everything the command writes to standard output, read in 4096-byte chunks; empty when popen
// fails.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One value of a received file, as dcmdump prints it.
std::string Tag(const std::string& file, const std::string& tag) {
  std::string out = Output("dcmdump -q +P " + tag + " '" + file + "'");
  // The value is taken between the first '[' and the first ']' of dcmdump's output; it is empty
  // when either is missing.
  auto open = out.find('['), close = out.find(']');
  if (open == std::string::npos || close == std::string::npos) return "";
  return out.substr(open + 1, close - open - 1);
}

TEST_F(PassTest, DeliversOverTLSToARealReceiver) {
  // Skipped, not failed, on machines without the DCMTK tools or openssl.
  if (!Shell("command -v storescp") || !Shell("command -v dcmdump") || !Shell("command -v openssl")) {
    GTEST_SKIP() << "storescp, dcmdump or openssl missing";
  }
  const testsupport::Certs& c = testsupport::TestCerts();
  testsupport::Storescp receiver(testsupport::StorescpTLS(c));
  ASSERT_TRUE(testsupport::PortOpen(receiver.port()));

  send::Options opts;
  // The port is only known once the receiver runs, so the address is built here.
  opts.Server = "127.0.0.1:" + std::to_string(receiver.port());
  opts.CalledAE = "TAVRO_STORE";
  opts.CallingAE = "ESTACION1";
  opts.CertFile = c.client;
  opts.KeyFile = c.client_key;
  opts.CAFile = c.ca;
  auto sender = send::New(opts);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  // sender_in_use_ points into the local expected, so the sender must stay alive for as long as
  // the fixture uses it.
  sender_in_use_ = &*sender;
  Start();

  // Two JPEGs, one with an upper-case extension, and a BMP: all three are expected to be
  // converted.
  const std::string rels[] = {Rel("estudio", "1.jpg"), Rel("estudio", "2.bmp"),
                              Rel("estudio", "3.JPEG")};
  Write(rels[0], MakeJPEG(32, 24, 1));
  Write(rels[1], MakeBMP(7, 5, 2));
  Write(rels[2], MakeJPEG(16, 16, 3));
  const std::string dicom = DICOM("1.2.826.0.1.3680043.9.1", "1.2.826.0.1.3680043.9.1.1");
  Write(Rel("otro", "IM0001"), dicom);
  Pass();

  EXPECT_EQ(RowsOf("CONVERTIDO").size(), 3u);
  EXPECT_EQ(RowsOf("DETECTADO").size(), 1u);
  auto sent = RowsOf("ENVIADO");
  // Four deliveries: the three converted images plus the DICOM file, each on its first attempt and
  // with no error text.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r[kAttempts], "1");
    EXPECT_EQ(r[kError], "");
  }
  EXPECT_EQ(LogsWith("ENVIADO ").size(), 4u);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});

  // What the receiver stored, by SOP Instance UID.
  std::map<std::string, std::string> bySOP;
  // Files are keyed by SOP Instance UID (0008,0018), so equal UIDs would collapse and the size
  // check below would fail.
  for (const auto& file : receiver.Files()) bySOP[Tag(file, "0008,0018")] = file;
  ASSERT_EQ(bySOP.size(), 4u);
  // These are the study and series UIDs the table holds for the folder "estudio"; each converted
  // image must carry them.
  const std::string study = table_->Group("carpeta:estudio").value_or("?");
  const std::string series = table_->Group("carpeta:estudio#serie").value_or("?");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rels[i]);
    auto rec = RecordOf(ReadAll(base::path::Join(watched_, rels[i])));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "ENVIADO");
    ASSERT_TRUE(bySOP.contains(rec->SOPUID));
    const std::string& file = bySOP[rec->SOPUID];
    EXPECT_EQ(Tag(file, "0020,000d"), study);
    EXPECT_EQ(Tag(file, "0020,000e"), series);
    // Instance Number (0020,0013) follows the position in rels, 1 to 3.
    EXPECT_EQ(Tag(file, "0020,0013"), std::to_string(i + 1));
  }
  ASSERT_TRUE(bySOP.contains("1.2.826.0.1.3680043.9.1.1"));
  // The DICOM file reaches the receiver with its own Study Instance UID.
  EXPECT_EQ(Tag(bySOP["1.2.826.0.1.3680043.9.1.1"], "0020,000d"), "1.2.826.0.1.3680043.9.1");
  EXPECT_EQ(RecordOf(dicom)->State, "ENVIADO");
}

}  // namespace
}  // namespace vestrano::app::testing

#endif  // _WIN32
