/*
 * Tests the DICOM sender end to end in three settings. The first is a scripted in-process Receiver
 * that records what reaches it: association fields, presentation contexts, command tags, PDU
 * sizes, and whether the association was released or aborted. The second is DCMTK's storescp, for
 * plain and TLS transfers, and the third is New's settings checks. Most tests build Options
 * through Plain or Secure, make a sender and call Send with a file list. They then compare the
 * per-file Result list, indexed like the input, with what the receiver observed. Error texts are
 * matched exactly or by prefix, so changing a message in the sender means changing these
 * expectations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "internal/send/internal.h"
#include "internal/send/kit_test.h"
#include "internal/send/send.h"
#include "internal/sys/sys.h"

namespace vestrano::send {
namespace {

using namespace testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The abstract syntax the sender always proposes first. The receiver tests expect it in context 1
// whatever classes the files hold.
const char* kVerification = "1.2.840.10008.1.1";

// Options for a plain TCP association to the loopback receiver on the given port, with fixed AE
// titles. Insecure is set, so no certificate files are needed.
Options Plain(int port) {
  Options o;
  o.Server = "127.0.0.1:" + std::to_string(port);
  o.CalledAE = "TAVRO_STORE";
  o.CallingAE = "ESTACION1";
  o.Insecure = true;
  return o;
}

// Plain options switched to TLS with the test client identity. Only the CA file varies, so a case
// can hand the sender a CA that did not sign the receiver. The default argument calls TestCerts()
// on each call.
Options Secure(int port, const std::string& ca = TestCerts().ca) {
  Options o = Plain(port);
  o.Insecure = false;
  o.CertFile = TestCerts().client;
  o.KeyFile = TestCerts().client_key;
  o.CAFile = ca;
  return o;
}

// Builds a sender with the given bounds. A construction error is reported through EXPECT with its
// text rather than stopping the test here.
DICOMSender Make(const Options& o, const Bounds& b = Bounds{}) {
  auto s = NewWithBounds(o, b);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return std::move(*s);
}

// An ok error maps to "", so EXPECT_EQ(Text(r), "") means the file was delivered, with or without
// a warning.
std::string Text(const base::Error& e) { return e.ok() ? "" : e.text(); }
std::string Text(const Result& r) { return Text(r.err); }

// Elapsed wall time on the steady clock, used to show that bounded waits end well before the
// longer connect bound.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Files written once for the whole test program.
struct Files {
  // The TempDir member is declared before the paths, so it is constructed first and every Join
  // below has a directory to point into.
  TempDir dir;
  // Three Secondary Capture files, one CT and one MR give the class mixes used in context tests.
  // The big files feed the stall and streaming cases. The missing path is never written and stands
  // for an unreadable file.
  std::string sc1, sc2, sc3, ct, mr, big1, big2, missing;
  Files() {
    sc1 = dir.Join("sc1.dcm"), sc2 = dir.Join("sc2.dcm"), sc3 = dir.Join("sc3.dcm");
    ct = dir.Join("ct.dcm"), mr = dir.Join("mr.dcm"), missing = dir.Join("no-existe.dcm");
    big1 = dir.Join("big1.dcm"), big2 = dir.Join("big2.dcm");
    WriteDICOM(sc1, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.1", 40000);
    WriteDICOM(sc2, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.2");
    WriteDICOM(sc3, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.3");
    WriteDICOM(ct, kCT, "1.2.826.0.1.3680043.2.1143.10.4");
    WriteDICOM(mr, kMR, "1.2.826.0.1.3680043.2.1143.10.5");
    // The size argument here is 24 << 20 = 25165824 for big1 and 1 << 20 = 1048576 for big2. The
    // largest is what lets the stop-reading case fill the socket buffers before the send stalls.
    WriteDICOM(big1, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.6", 24 << 20);
    WriteDICOM(big2, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.7", 1 << 20);
  }
};
// Function-local static, so the files are written on the first call from whichever test runs first
// and reused by all later tests in the process.
const Files& F() {
  static Files f;  // removed at exit
  return f;
}

// ---- against the receiver of our own ----

TEST(SendReceiver, AssociationAsTheReceiverSeesIt) {
  Receiver rx(Script{});
  DICOMSender s = Make(Plain(rx.port()));
  // The missing file sits between readable ones to show that a read failure fails alone and does
  // not end the association for the rest.
  auto results = s.Send({F().sc1, F().sc2, F().missing, F().sc3});
  Observed seen = rx.Wait();

  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(Text(results[0]), "");
  EXPECT_EQ(Text(results[1]), "");
  // Read failures carry the prefix "leer <path>: " followed by the cause.
  EXPECT_THAT(Text(results[2]), StartsWith("leer " + F().missing + ": "));
  EXPECT_EQ(Text(results[3]), "");
  for (const auto& r : results) EXPECT_EQ(r.warning, "");

  EXPECT_EQ(seen.connections, 1);
  EXPECT_EQ(seen.protocol_version, 1);
  // AE titles travel as 16-byte fields padded with spaces: "TAVRO_STORE" has 11 characters, so 5
  // spaces follow.
  EXPECT_EQ(seen.called_ae, "TAVRO_STORE     ");
  EXPECT_EQ(seen.calling_ae, "ESTACION1       ");
  EXPECT_EQ(seen.application_context, "1.2.840.10008.3.1.1.1");
  // Every context offers the same four transfer syntaxes in this order.
  const std::vector<std::string> syntaxes{kImplicitLE, kExplicitLE, kExplicitBE, kDeflated};
  // One context for Verification plus one per distinct SOP class among the readable files. The
  // three Secondary Capture files share context 3, and the missing file adds none.
  ASSERT_EQ(seen.contexts.size(), 2u);
  EXPECT_EQ(seen.contexts[0].id, 1);
  EXPECT_EQ(seen.contexts[0].abstract_syntax, kVerification);
  EXPECT_EQ(seen.contexts[1].id, 3);
  EXPECT_EQ(seen.contexts[1].abstract_syntax, kSecondaryCapture);
  for (const auto& c : seen.contexts) EXPECT_EQ(c.syntaxes, syntaxes);
  // Item types 0x51, 0x52 and 0x55 are the maximum length, implementation class UID and
  // implementation version name sub-items of the user information.
  EXPECT_THAT(seen.user_items, ElementsAre(0x51, 0x52, 0x55));
  // 4194304 is 4 << 20, the maximum PDU length the sender announces it can receive.
  EXPECT_EQ(seen.max_length, 4194304u);

  ASSERT_EQ(seen.stores.size(), 3u);
  const std::string sent[] = {F().sc1, F().sc2, F().sc3};
  for (size_t i = 0; i < 3; ++i) {
    const Store& st = seen.stores[i];
    // Message IDs run 124, 125, 126 for the three stores. The missing file consumed none, since it
    // never reached a store.
    EXPECT_EQ(st.message_id, 124 + i);
    EXPECT_EQ(st.pc_id, 3);
    EXPECT_EQ(st.priority, 0);
    EXPECT_EQ(st.command_field, 1);
    // 0x0101 in the command's data set type means no data set follows, so any other value confirms
    // a data set was announced.
    EXPECT_NE(st.data_set_type, 0x0101);
    EXPECT_EQ(st.sop_class, kSecondaryCapture);
    EXPECT_EQ(st.sop_instance, "1.2.826.0.1.3680043.2.1143.10." + std::to_string(i + 1));
    EXPECT_THAT(st.command_tags, ElementsAre(0x0000, 0x0002, 0x0100, 0x0110, 0x0700, 0x0800, 0x1000));
    // Both sides are canonicalised in explicit little endian, so the comparison checks content and
    // not the byte encoding that was negotiated.
    EXPECT_EQ(CanonicalBytes(st.data, kExplicitLE), CanonicalFile(sent[i])) << "store " << i;
  }
  // The sender splits each data set so that no P-DATA-TF it sent here exceeded 16384 bytes.
  EXPECT_LE(seen.largest_pdu, 16384u);
  EXPECT_TRUE(seen.released);
}

TEST(SendReceiver, FilesWithoutTheirMetaUIDsFailAlone) {
  TempDir t;
  const std::string no_class = t.Join("sin-clase.dcm"), no_instance = t.Join("sin-instancia.dcm");
  // The first file has an empty SOP Class UID and the second an empty SOP Instance UID. Each fails
  // on its own while the readable files around it are still stored.
  WriteDICOM(no_class, "", "1.2.826.0.1.3680043.2.1143.10.8");
  WriteDICOM(no_instance, kSecondaryCapture, "");
  Receiver rx(Script{});
  DICOMSender s = Make(Plain(rx.port()));
  auto r = s.Send({F().sc1, no_class, no_instance, F().sc2});
  Observed seen = rx.Wait();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(Text(r[0]), "");
  EXPECT_EQ(Text(r[1]), no_class + " sin SOPClassUID");
  EXPECT_NE(Text(r[2]), "");
  EXPECT_EQ(Text(r[3]), "");
  ASSERT_EQ(seen.stores.size(), 2u);
  EXPECT_EQ(seen.stores[0].sop_instance, "1.2.826.0.1.3680043.2.1143.10.1");
  EXPECT_EQ(seen.stores[1].sop_instance, "1.2.826.0.1.3680043.2.1143.10.2");
  EXPECT_TRUE(seen.released);
}

TEST(SendReceiver, ThreeClassesGiveFourContexts) {
  Receiver rx(Script{});
  DICOMSender s = Make(Plain(rx.port()));
  auto results = s.Send({F().sc2, F().ct, F().mr, F().sc3});
  Observed seen = rx.Wait();
  for (const auto& r : results) EXPECT_EQ(Text(r), "");
  ASSERT_EQ(seen.contexts.size(), 4u);
  std::set<std::string> classes;
  for (size_t i = 0; i < 4; ++i) {
    // IDs are odd and consecutive: 1 + 2 * i gives 1, 3, 5, 7.
    EXPECT_EQ(seen.contexts[i].id, static_cast<int>(1 + 2 * i));
    // The classes are gathered into a set because the test does not fix the order in which the
    // class contexts follow the Verification one.
    if (i > 0) classes.insert(seen.contexts[i].abstract_syntax);
  }
  EXPECT_EQ(seen.contexts[0].abstract_syntax, kVerification);
  EXPECT_EQ(classes, (std::set<std::string>{kSecondaryCapture, kCT, kMR}));
  ASSERT_EQ(seen.stores.size(), 4u);
  for (const auto& st : seen.stores) {
    // Maps a context ID back to its index. For example, pc_id 5 gives (5 - 1) / 2 = 2, so each
    // store must have used the context proposed for its own SOP class.
    EXPECT_EQ(seen.contexts[(st.pc_id - 1) / 2].abstract_syntax, st.sop_class);
  }
}

TEST(SendReceiver, StatusesAndWarnings) {
  Script sc;
  // One status per store in order. 0xB000, 0xB007 and 0xB006 are warning statuses, 0xA700 and
  // 0xC000 are failures, and 0x0000 is success.
  sc.statuses = {0xB000, 0xA700, 0x0000, 0xB007, 0xC000, 0xB006};
  Receiver rx(sc);
  DICOMSender s = Make(Plain(rx.port()));
  auto r = s.Send({F().sc1, F().sc2, F().sc3, F().ct, F().mr, F().sc1});
  rx.Wait();
  ASSERT_EQ(r.size(), 6u);
  struct Want {
    bool delivered;
    std::string text;  // the error, or the warning when delivered
  } want[] = {
      {true, "C-STORE: estado 0xB000 ("}, {false, "C-STORE: estado 0xA700 ("}, {true, ""},
      {true, "C-STORE: estado 0xB007 ("}, {false, "C-STORE: estado 0xC000 ("}, {true, "C-STORE: estado 0xB006 ("},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r[i].err.ok(), want[i].delivered) << i << ": " << Text(r[i]);
    // A delivered file keeps its status text in warning with err ok, while a failed file has it in
    // err. Either way the text is "C-STORE: estado 0x.... (" with a description in parentheses.
    const std::string& got = want[i].delivered ? r[i].warning : Text(r[i]);
    if (want[i].text.empty()) {
      EXPECT_EQ(got, "") << i;
    } else {
      EXPECT_THAT(got, StartsWith(want[i].text)) << i;
      EXPECT_THAT(got, ::testing::EndsWith(")")) << i;
    }
    // A failure never also carries a warning.
    if (!want[i].delivered) {
      EXPECT_EQ(r[i].warning, "") << i;
    }
  }
}

// We announce 4194304 bytes, so answers beyond DCMTK's own 131072 are legal.
TEST(SendReceiver, AnswersLargerThanTheToolkitTakesAreDelivered) {
  Script sc;
  sc.comment_bytes = 131000;  // each answer one P-DATA-TF of 131140 bytes
  // Three statuses for four files: the fourth store is still answered and expected to succeed.
  sc.statuses = {0x0000, 0xA700, 0xB000};
  Receiver rx(sc);
  DICOMSender s = Make(Plain(rx.port()));
  auto r = s.Send({F().sc1, F().sc2, F().sc3, F().ct});
  Observed seen = rx.Wait();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(Text(r[0]), "");
  EXPECT_THAT(Text(r[1]), StartsWith("C-STORE: estado 0xA700 ("));
  EXPECT_EQ(Text(r[2]), "");
  // Status 0xB000 leaves err ok and only fills the warning.
  EXPECT_THAT(r[2].warning, StartsWith("C-STORE: estado 0xB000 ("));
  EXPECT_EQ(Text(r[3]), "");
  EXPECT_EQ(seen.stores.size(), 4u);
  EXPECT_TRUE(seen.released);
}

TEST(SendReceiver, IPv6Receiver) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Script sc;
  sc.ipv6 = true;
  Receiver rx(sc);
  Options o = Plain(rx.port());
  // An IPv6 host must be in square brackets so that its colons are not taken for the port
  // separator.
  o.Server = "[::1]:" + std::to_string(rx.port());
  DICOMSender s = Make(o);
  auto r = s.Send({F().sc1, F().ct});
  Observed seen = rx.Wait();
  EXPECT_EQ(Text(r[0]), "");
  EXPECT_EQ(Text(r[1]), "");
  EXPECT_EQ(seen.stores.size(), 2u);
  EXPECT_EQ(seen.max_length, 4194304u);
  EXPECT_TRUE(seen.released);
  // Check on the same sender also succeeds over IPv6 after the batch.
  EXPECT_EQ(Text(s.Check()), "");
}

TEST(SendReceiver, RejectedContextFailsOnlyItsFiles) {
  Script sc;
  // The receiver rejects only the CT context, so only the CT file fails, with the class UID in its
  // text.
  sc.reject_classes = {kCT};
  Receiver rx(sc);
  DICOMSender s = Make(Plain(rx.port()));
  auto r = s.Send({F().sc1, F().ct, F().sc2});
  Observed seen = rx.Wait();
  EXPECT_EQ(Text(r[0]), "");
  EXPECT_EQ(Text(r[1]), std::string("el receptor rechazó el contexto de presentación de ") + kCT);
  EXPECT_EQ(Text(r[2]), "");
  ASSERT_EQ(seen.stores.size(), 2u);
  // Message IDs stay consecutive (124, 125) because the file with the rejected context never used
  // one.
  EXPECT_EQ(seen.stores[0].message_id, 124);
  EXPECT_EQ(seen.stores[1].message_id, 125);
  EXPECT_EQ(seen.stores[1].sop_instance, "1.2.826.0.1.3680043.2.1143.10.2");
}

TEST(SendReceiver, DataSetInTheAcceptedSyntax) {
  struct Case {
    const char* ts;
    uint32_t max_pdu;  // the receiver's maximum length; 0 = none
    // The receiver's answer leaves out the maximum length item altogether.
    bool omit_max;     // no maximum length in the answer: 16384 holds
  } cases[] = {{kImplicitLE, 16384, false}, {kExplicitLE, 16384, false}, {kExplicitBE, 16384, false},
               {kDeflated, 16384, false},   {kExplicitLE, 0, false},      {kExplicitLE, 16384, true}};
  for (const auto& [ts, max_pdu, omit_max] : cases) {
    Script sc;
    // The receiver accepts only this transfer syntax, so the data set must be re-encoded into it.
    // The canonical comparison below decodes it in the same syntax.
    sc.accept_syntax = ts;
    sc.max_pdu = max_pdu;
    sc.omit_max = omit_max;
    Receiver rx(sc);
    DICOMSender s = Make(Plain(rx.port()));
    auto r = s.Send({F().sc1});
    Observed seen = rx.Wait();
    EXPECT_EQ(Text(r[0]), "") << ts;
    ASSERT_EQ(seen.stores.size(), 1u) << ts;
    EXPECT_EQ(CanonicalBytes(seen.stores[0].data, ts), CanonicalFile(F().sc1)) << ts;
    // A maximum of 0 means the receiver set no limit, so there is no bound to check the PDU size
    // against.
    if (max_pdu != 0) {
      EXPECT_LE(seen.largest_pdu, max_pdu) << ts;
    }
  }
}

TEST(SendReceiver, AssociationFailuresReachEveryLoadedFile) {
  struct Case {
    const char* name;
    Script::Mode mode;
    // Every file that was read shares the association's error. The missing file keeps its own read
    // error because reading comes before connecting.
    std::string want;  // prefix of the error of every loaded file
  } cases[] = {
      {"rejected", Script::kRejectAssociation,
       "asociación rechazada por el receptor: Result: Rejected Permanent, Source: Service User, Reason: "},
      {"closed", Script::kCloseBeforeAnswer, "asociación: "},
  };
  for (const auto& c : cases) {
    Script sc;
    sc.mode = c.mode;
    Receiver rx(sc);
    DICOMSender s = Make(Plain(rx.port()));
    auto start = Clock::now();
    auto r = s.Send({F().sc1, F().missing, F().ct});
    // Neither a rejection nor a closed connection should make the sender wait for a timeout.
    EXPECT_LT(Seconds(start), 5) << c.name;
    EXPECT_THAT(Text(r[0]), StartsWith(c.want)) << c.name;
    EXPECT_THAT(Text(r[1]), StartsWith("leer ")) << c.name;
    // Later loaded files get exactly the same text as the first.
    EXPECT_EQ(Text(r[2]), Text(r[0])) << c.name;
    EXPECT_TRUE(rx.Wait().stores.empty());
  }
  // Nobody listening.
  int port = FreePort();
  // FreePort gives a port with no listener, so the connect is refused. The same text comes back
  // from Send and from Check.
  DICOMSender s = Make(Plain(port));
  auto r = s.Send({F().sc1, F().missing, F().ct});
  const std::string want = "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_EQ(Text(r[0]), want);
  EXPECT_THAT(Text(r[1]), StartsWith("leer "));
  EXPECT_EQ(Text(r[2]), want);
  EXPECT_EQ(Text(s.Check()), want);
}

TEST(SendReceiver, SilentReceiverIsAbortedAfterTheAnswerBound) {
  Script sc;
  sc.mode = Script::kSilent;
  Receiver rx(sc);
  Bounds b;
  b.associate_s = 2;  // 10 in service; the mechanism is the same
  DICOMSender s = Make(Plain(rx.port()), b);
  auto start = Clock::now();
  auto r = s.Send({F().sc1, F().sc2});
  double took = Seconds(start);
  EXPECT_GE(took, 1.5);
  // At least 1.5 s shows the 2 s association bound was actually waited out. Less than 10 s shows
  // it was this bound that ended the wait.
  EXPECT_LT(took, 10);  // well short of the 30 s connect bound, with room for a loaded machine
  EXPECT_EQ(Text(r[0]), "asociación: el receptor no respondió en 2 s");
  EXPECT_EQ(Text(r[1]), Text(r[0]));
  Observed seen = rx.Wait();
  // After the bound the sender aborts the association rather than just closing the socket.
  EXPECT_TRUE(seen.aborted);
  EXPECT_TRUE(seen.peer_closed || seen.aborted);
}

TEST(SendReceiver, LostOrStuckReceiverFailsTheAwaitedAndLaterStores) {
  struct Case {
    const char* name;
    Script::Mode mode;
    // Index of the store at which the receiver misbehaves: 2 means the second store, so the first
    // is delivered.
    int at;
    std::vector<std::string> files;
    std::string want;  // prefix of the failed stores' error
  } cases[] = {
      {"closes", Script::kCloseAtStore, 2, {F().sc1, F().sc2, F().sc3}, "C-STORE: conexión perdida: "},
      {"aborts", Script::kAbortAtStore, 2, {F().sc1, F().sc2, F().sc3}, "C-STORE: "},
      {"answers with a malformed PDU", Script::kMalformedAnswer, 2, {F().sc1, F().sc2, F().sc3}, "C-STORE: "},
      {"never answers", Script::kNoStoreAnswer, 2, {F().sc1, F().sc2, F().sc3},
       "C-STORE: el receptor no respondió en 1 s"},
      {"stops reading", Script::kStopReading, 2, {F().sc1, F().big1, F().sc3},
       "C-STORE: envío detenido: el receptor no aceptó datos en 1 s"},
  };
  for (const auto& c : cases) {
    Script sc;
    sc.mode = c.mode;
    sc.close_at = c.at;
    Receiver rx(sc);
    Bounds b;
    // Both bounds are shortened to 1 s so that all cases finish within the 5 s check below.
    b.response_s = 1;
    b.send_stall = std::chrono::seconds(1);
    DICOMSender s = Make(Plain(rx.port()), b);
    auto start = Clock::now();
    auto r = s.Send(c.files);
    EXPECT_LT(Seconds(start), 5) << c.name;
    EXPECT_EQ(Text(r[0]), "") << c.name;
    EXPECT_THAT(Text(r[1]), StartsWith(c.want)) << c.name;
    // The store after the failed one is never attempted and inherits the same error.
    EXPECT_EQ(Text(r[2]), Text(r[1])) << c.name;
    // Error texts must be a single line, even when the cause comes from the toolkit.
    EXPECT_EQ(Text(r[1]).find('\n'), std::string::npos) << c.name << ": " << Text(r[1]);
  }
}

// A copy of a file whose meta group length (0002,0000) reaches past its end:
// the toolkit reads the whole data set as part of the meta header.
std::string WithMetaGroupLengthPastTheEnd(const TempDir& t, const std::string& from) {
  std::string bytes = testsupport::ReadAll(from);
  // Offset 132 is the first element after DICOM Part 10's 128-byte preamble and 4-byte prefix. The
  // check confirms that element is (0002,0000) with VR UL before the file is patched.
  EXPECT_EQ(bytes.substr(132, 6), std::string("\2\0\0\0UL", 6));
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  // The value starts 8 bytes in, after tag, VR and 2-byte length. It is overwritten with the whole
  // file size, which always exceeds the real length of group 0002.
  bytes.replace(140, 4, testsupport::LE32(len));
  return t.Write("grupo-0002-erroneo.dcm", bytes);
}

TEST(SendReceiver, OneFileDoesNotHoldTheBatchHostage) {
  TempDir t;
  const std::string bad_meta = WithMetaGroupLengthPastTheEnd(t, F().sc2);
  struct Case {
    const char* name;
    std::string abort_on;  // the receiver aborts on this SOP Instance UID
    std::vector<std::string> files;
    // Per file: whether it was delivered, and whether a store of it was attempted on the
    // association.
    std::vector<bool> delivered, attempted;
    // Case 1 counts only sc1. In case 2 the file with the bad meta header fails on its own, so
    // three stores arrive.
    size_t stores;  // data sets the receiver got whole
  } cases[] = {
      {"receiver aborts on file 2", "1.2.826.0.1.3680043.2.1143.10.2", {F().sc1, F().sc2, F().sc3, F().ct},
       {true, false, false, false}, {true, true, false, false}, 1},
      {"bad meta group length", "", {F().sc1, bad_meta, F().sc3, F().ct},
       {true, false, true, true}, {true, true, true, true}, 3},
  };
  for (const auto& c : cases) {
    Script sc;
    sc.abort_on_instance = c.abort_on;
    Receiver rx(sc);
    DICOMSender s = Make(Plain(rx.port()));
    auto r = s.Send(c.files);
    Observed seen = rx.Wait();
    ASSERT_EQ(r.size(), c.files.size()) << c.name;
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].err.ok(), c.delivered[i]) << c.name << " " << i << ": " << Text(r[i]);
      EXPECT_EQ(r[i].attempted, c.attempted[i]) << c.name << " " << i;
      // A file that was never offered says why: the store that ended the association.
      if (!c.attempted[i]) {
        EXPECT_EQ(Text(r[i]), Text(r[1])) << c.name << " " << i;
      }
    }
    EXPECT_EQ(seen.stores.size(), c.stores) << c.name;
    // The association is released only when the receiver did not abort it.
    EXPECT_EQ(seen.released, c.abort_on.empty()) << c.name;
  }
}

// What can be checked before a store is checked again then: a file removed
// or changed since the batch read it fails alone, nothing of it is sent.
TEST(SendReceiver, FileChangedBeforeItsStoreFailsAlone) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    std::string want;  // after "leer <path>: "
  } cases[] = {
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, "stat "},
      {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 100); },
       "el archivo cambió de tamaño ("},
      {"grown", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) + 2); },
       "el archivo cambió de tamaño ("},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string changed = t.Join("cambia.dcm");
    WriteDICOM(changed, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.9", 40000);
    Script sc;
    // on_request runs when the receiver gets the association request. By then Send has already
    // read the batch, and no store has yet been made.
    sc.on_request = [&] { c.change(changed); };  // after the batch read it, before any store
    Receiver rx(sc);
    DICOMSender s = Make(Plain(rx.port()));
    auto r = s.Send({F().sc1, changed, F().sc2});
    Observed seen = rx.Wait();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(Text(r[0]), "") << c.name;
    EXPECT_THAT(Text(r[1]), StartsWith("leer " + changed + ": " + c.want)) << c.name;
    EXPECT_EQ(Text(r[2]), "") << c.name;
    // attempted stays true for the changed file even though none of it was sent: it failed at its
    // own turn, not because the association ended.
    for (const auto& x : r) EXPECT_TRUE(x.attempted) << c.name;
    ASSERT_EQ(seen.stores.size(), 2u) << c.name;
    // The file after the changed one still goes out on the same association.
    EXPECT_EQ(seen.stores[1].sop_instance, "1.2.826.0.1.3680043.2.1143.10.2") << c.name;
    EXPECT_TRUE(seen.released) << c.name;
  }
}

// The pixel data is read from the file while it is sent: a file cut short
// then fails with its read error, and the store cut short ends the
// association; the files after it are not charged.
TEST(SendReceiver, FileCutShortDuringItsStoreIsAReadFailure) {
  TempDir t;
  const std::string big = t.Join("grande.dcm");
  // 16 << 20 = 16777216 bytes of pixel data, far more than the socket buffers hold.
  WriteDICOM(big, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.11", 16 << 20);
  Script sc;
  // A small window, and the receiver reads nothing more until the file is
  // cut: the sender is then still far from its end.
  sc.receive_buffer = 64 << 10;
  sc.on_store = [&](int n) {
    if (n == 2) std::filesystem::resize_file(big, 4096);
  };
  Receiver rx(sc);
  DICOMSender s = Make(Plain(rx.port()));
  auto r = s.Send({F().sc1, big, F().sc2});
  Observed seen = rx.Wait();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(Text(r[0]), "");
  // Cut while it was read ("se acortó mientras se leía"), or before the
  // pixel data was opened ("cambió de tamaño").
  EXPECT_THAT(Text(r[1]), StartsWith("leer " + big + ": read " + big + ": el archivo "));
  EXPECT_TRUE(r[1].attempted);
  EXPECT_EQ(Text(r[2]), Text(r[1]));
  // The file after the cut one is never attempted and carries the same error.
  EXPECT_FALSE(r[2].attempted);
  EXPECT_EQ(seen.stores.size(), 1u);
  // The cut store ends the association without a release.
  EXPECT_FALSE(seen.released);
}

// A data set nested a thousand sequence levels deep: the toolkit reads and
// writes it recursively. Sent from a thread with Windows' usual 1 MB stack.
TEST(SendReceiver, DeeplyNestedFileOnASmallStack) {
  TempDir t;
  std::string bytes = testsupport::ReadAll(F().sc3);
  const std::string pixel_tag("\xE0\x7F\x10\x00OW", 6);
  // The nesting is inserted just before the pixel data element, so the rest of the file stays as
  // written.
  const size_t at = bytes.find(pixel_tag);
  ASSERT_NE(at, std::string::npos);
  const std::string sq = std::string("\x40\x00\x30\xA7SQ\0\0", 8) + std::string(4, '\xFF');   // (0040,A730) undefined length
  const std::string item = std::string("\xFE\xFF\x00\xE0", 4) + std::string(4, '\xFF');       // item, undefined length
  const std::string item_end = std::string("\xFE\xFF\x0D\xE0", 4) + std::string(4, '\0');
  const std::string sq_end = std::string("\xFE\xFF\xDD\xE0", 4) + std::string(4, '\0');
  constexpr int kLevels = 1000;
  std::string nested;
  // Opens 1000 sequences and items, then closes them all in reverse, giving 1000 levels of
  // undefined-length nesting.
  for (int i = 0; i < kLevels; ++i) nested += sq + item;
  for (int i = 0; i < kLevels; ++i) nested += item_end + sq_end;
  bytes.insert(at, nested);
  const std::string deep = t.Write("anidado.dcm", bytes);

  Receiver rx(Script{});
  DICOMSender s = Make(Plain(rx.port()));
  std::vector<Result> r;
  // Send runs on a thread with a 1 << 20 = 1048576 byte stack. RunOnStack must itself succeed, as
  // must both stores.
  ASSERT_TRUE(sys::RunOnStack(1 << 20, [&] { r = s.Send({F().sc1, deep}); }).ok());
  Observed seen = rx.Wait();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Text(r[0]), "");
  EXPECT_EQ(Text(r[1]), "");
  EXPECT_EQ(seen.stores.size(), 2u);
}

TEST(SendReceiver, PortOutOfRangeFailsBeforeAnyConnection) {
  Receiver rx(Script{});
  // 103171 wraps around to 37635 in 16 bits; the receiver must not be the one reached.
  for (const std::string server : {"127.0.0.1:103171", "127.0.0.1:0", "127.0.0.1:dicom", "127.0.0.1:-5"}) {
    Options o = Plain(rx.port());
    o.Server = server;
    // With Insecure set, construction still succeeds despite the bad port. Check and Send then
    // both report the address error.
    DICOMSender s = Make(o);
    const std::string want = "servidor \"" + server + "\": puerto inválido (de 1 a 65535)";
    EXPECT_EQ(Text(s.Check()), want);
    auto r = s.Send({F().sc1});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Text(r[0]), want);
    o.Insecure = false;
    o.CertFile = TestCerts().client, o.KeyFile = TestCerts().client_key, o.CAFile = TestCerts().ca;
    // With TLS settings, New checks the address while constructing and refuses with the same text.
    auto made = New(o);
    ASSERT_FALSE(made.has_value()) << server;
    EXPECT_EQ(made.error().text(), want);
  }
  // A 200 ms wait shows that no attempt reached the receiver, even by wrapping around.
  EXPECT_EQ(rx.Wait(std::chrono::milliseconds(200)).connections, 0);
}

TEST(SendReceiver, EmptyListOpensNoConnection) {
  Receiver rx(Script{});
  DICOMSender s = Make(Plain(rx.port()));
  // An empty list gives an empty result and opens no connection.
  EXPECT_TRUE(s.Send({}).empty());
  // A list with no readable file also opens no connection: only the read error is returned.
  auto r = s.Send({F().missing});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_THAT(Text(r[0]), StartsWith("leer "));
  EXPECT_EQ(rx.Wait(std::chrono::milliseconds(200)).connections, 0);
}

TEST(SendReceiver, InsecureNeedsNoIdentityFiles) {
  Receiver rx(Script{});
  Options o = Plain(rx.port());
  o.CertFile = "/no/existe.crt";
  o.KeyFile = "/no/existe.key";
  o.CAFile = "/no/existe-ca.crt";
  o.Server = "127.0.0.1";  // not even a port: only a connection would fail
  // With Insecure set, construction ignores the identity files and does not require a port.
  EXPECT_TRUE(New(o).has_value());
  o.Server = "127.0.0.1:" + std::to_string(rx.port());
  auto s = New(o);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Text(s->Check()), "");
}

// Under the shim DCMTK cannot open a path of 260 bytes or more by itself
// (as on Windows without long-path support): the sender reads it through sys.
TEST(SendReceiver, LongPathIsSent) {
  if (!testsupport::UnderShortPaths()) {
    // Runs this same test again in a child process under the short-path shim. The parent only
    // checks the child's exit code and its "PASSED" line.
    testsupport::Outcome o = testsupport::RunUnderShortPaths("SendReceiver.LongPathIsSent");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
    return;
  }
  TempDir t;
  const std::string dir = testsupport::LongPathDir(t.path());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/toma.dcm", missing = dir + "/no-existe.dcm";
  std::filesystem::copy_file(F().sc1, path);
  // A plain fopen of the long path must fail, which proves the shim is active. Sending the file
  // then relies on the sender opening it through sys.
  ASSERT_EQ(std::fopen(path.c_str(), "rb"), nullptr);  // the shim holds
  Receiver rx(Script{});
  DICOMSender s = Make(Plain(rx.port()));
  auto r = s.Send({path, missing});
  Observed seen = rx.Wait();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(Text(r[0]), "");
  // The missing long path fails with the open cause, with no store and no association error.
  EXPECT_EQ(Text(r[1]), "leer " + missing + ": open " + missing + ": No such file or directory");
  ASSERT_EQ(seen.stores.size(), 1u);
  EXPECT_EQ(CanonicalBytes(seen.stores[0].data, kExplicitLE), CanonicalFile(F().sc1));
}

// ---- settings ----

TEST(NewSender, SettingsErrors) {
  const Certs& c = TestCerts();
  TempDir t;
  std::string pkcs8 = t.Join("client-pkcs8.key");
  // Converts the client key to an unencrypted PKCS#8 file with the openssl command, so that both
  // key formats are accepted.
  ASSERT_EQ(std::system(("openssl pkcs8 -topk8 -nocrypt -in " + c.client_key + " -out " + pkcs8).c_str()), 0);
  struct Case {
    const char* name;
    std::string cert, key, ca, server;
    std::string want;  // "" = made
  } cases[] = {
      {"ok", c.client, c.client_key, c.ca, "receptor.example:11112", ""},
      {"pkcs8 key", c.client, pkcs8, c.ca, "[::1]:11112", ""},
      {"no cert", "/no/existe.crt", c.client_key, c.ca, "h:1",
       "certificado de cliente: open /no/existe.crt: No such file or directory"},
      {"cert not PEM", c.client_key, c.client_key, c.ca, "h:1",
       "certificado de cliente: " + c.client_key + " no tiene un certificado PEM"},
      {"key of another", c.client, c.stranger_key, c.ca, "h:1",
       "certificado de cliente: la llave " + c.stranger_key + " no corresponde al certificado " + c.client},
      {"no CA", c.client, c.client_key, "/no/ca.crt", "h:1", "CA: open /no/ca.crt: No such file or directory"},
      {"CA without certs", c.client, c.client_key, c.client_key, "h:1",
       "CA: " + c.client_key + " no tiene certificados PEM"},
      {"no port", c.client, c.client_key, c.ca, "receptor.example",
       "servidor \"receptor.example\": falta el puerto en la dirección"},
      {"empty port", c.client, c.client_key, c.ca, "receptor.example:",
       "servidor \"receptor.example:\": falta el puerto en la dirección"},
  };
  for (const auto& k : cases) {
    Options o;
    // Insecure is left at its default here, so the identity files and the address are checked when
    // New constructs the sender.
    o.Server = k.server, o.CalledAE = "A", o.CallingAE = "B";
    o.CertFile = k.cert, o.KeyFile = k.key, o.CAFile = k.ca;
    auto s = New(o);
    if (k.want.empty()) {
      EXPECT_TRUE(s.has_value()) << k.name << ": " << (s ? "" : s.error().text());
    } else {
      ASSERT_FALSE(s.has_value()) << k.name;
      EXPECT_EQ(s.error().text(), k.want) << k.name;
    }
  }
}

// ---- against DCMTK's storescp ----

// The received files by SOP Instance UID.
std::map<std::string, std::string> Received(const Storescp& rx) {
  std::map<std::string, std::string> out;
  for (const auto& p : rx.Files()) {
    DcmFileFormat ff;
    // Files DCMTK cannot load are skipped. A repeated SOP Instance UID keeps the last path.
    if (ff.loadFile(p.c_str()).bad()) continue;
    OFString uid;
    ff.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid);
    out[uid.c_str()] = p;
  }
  return out;
}

void ExpectArrivedWhole(const Storescp& rx, const std::vector<std::string>& sent) {
  auto got = Received(rx);
  // The receiver must hold exactly as many files as were sent, and each one must match its source
  // after canonicalising.
  EXPECT_EQ(got.size(), sent.size());
  for (const auto& path : sent) {
    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(path.c_str()).good());
    OFString uid;
    ff.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid);
    ASSERT_TRUE(got.count(uid.c_str())) << path;
    EXPECT_EQ(CanonicalFile(got[uid.c_str()]), CanonicalFile(path)) << path;
  }
}

TEST(SendStorescp, PlainTCP) {
  Storescp rx({});
  DICOMSender s = Make(Plain(rx.port()));
  // big2 is 1 MiB, so the data set spans many PDUs.
  std::vector<std::string> files{F().sc1, F().ct, F().big2};
  auto r = s.Send(files);
  for (const auto& x : r) EXPECT_EQ(Text(x), "");
  ExpectArrivedWhole(rx, files);
}

// Resident memory of this process in KiB: now, and the most since the last reset.
long StatusKiB(const std::string& field) {
  // Reads Linux's /proc/self/status. A line such as "VmRSS:   12345 kB" yields 12345, because atol
  // skips the leading spaces and stops at " kB". A field that is not found gives -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// The pixel data goes from the file to the receiver a piece at a time.
TEST(SendStorescp, LargeFileIsSentWithoutHoldingIt) {
  // 160 << 20 = 167772160 bytes of pixel data.
  constexpr size_t kBytes = size_t{160} << 20;
  TempDir t;
  const std::string big = t.Join("grande.dcm");
  WriteDICOM(big, kSecondaryCapture, "1.2.826.0.1.3680043.2.1143.10.12", kBytes);
  Storescp rx({});
  DICOMSender s = Make(Plain(rx.port()));
  // Writing "5" to clear_refs resets VmHWM, so the peak read afterwards covers only this Send.
  ASSERT_TRUE(testsupport::WriteBytes("/proc/self/clear_refs", "5"));  // the peak starts again from here
  const long before = StatusKiB("VmRSS");
  ASSERT_GT(before, 0);
  auto r = s.Send({big});
  const long peak = StatusKiB("VmHWM");
  EXPECT_EQ(Text(r[0]), "");
  // The peak may grow by less than 32 << 10 KiB = 32 MiB, a fifth of the file, so the pixel data
  // cannot have been held in memory whole.
  EXPECT_LT(peak - before, 32 << 10) << "peak " << peak << " KiB, before " << before << " KiB";
  auto got = rx.Files();
  ASSERT_EQ(got.size(), 1u);
  // The stored file is larger than its pixel data because headers are added.
  EXPECT_GT(std::filesystem::file_size(got[0]), kBytes);
}

TEST(SendStorescp, TLSWithClientCertificate) {
  const Certs& c = TestCerts();
  Storescp rx(StorescpTLS(c));
  DICOMSender s = Make(Secure(rx.port()));
  std::vector<std::string> files{F().sc1, F().mr, F().big2};
  auto r = s.Send(files);
  for (const auto& x : r) EXPECT_EQ(Text(x), "");
  ExpectArrivedWhole(rx, files);
  EXPECT_EQ(Text(s.Check()), "");
  // The host name works as well as the address.
  Options o = Secure(rx.port());
  // With the name "localhost" instead of the address, certificate verification must still pass.
  o.Server = "localhost:" + std::to_string(rx.port());
  EXPECT_EQ(Text(Make(o).Send({F().sc2})[0]), "");
}

TEST(SendStorescp, TLSRefusals) {
  const Certs& c = TestCerts();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string ca;    // the sender's CA file
    std::string want;  // after "conexión TLS con 127.0.0.1:PORT: "
  } cases[] = {
      {"untrusted receiver", {"+tls", c.server_key, c.server, "+cf", c.client}, c.other_ca,
       "certificate verify failed: unable to get local issuer certificate"},
      {"misnamed receiver", {"+tls", c.server_key, c.misnamed, "+cf", c.client}, c.ca,
       "certificate verify failed: IP address mismatch"},
      {"client refused, TLS 1.3", {"+tls", c.server_key, c.server, "+cf", c.stranger}, c.ca, "alert"},
      {"client refused, TLS 1.2", {"+tls", c.server_key, c.server, "+cf", c.stranger, "+pz"}, c.ca, "alert"},
  };
  for (const auto& k : cases) {
    Storescp rx(k.args);
    DICOMSender s = Make(Secure(rx.port(), k.ca));
    const std::string prefix = "conexión TLS con 127.0.0.1:" + std::to_string(rx.port()) + ": ";
    auto r = s.Send({F().sc1, F().missing, F().sc2});
    EXPECT_THAT(Text(r[0]), StartsWith(prefix)) << k.name;
    // A TLS 1.3 receiver that refuses us may reset the connection before its alert is read.
    if (std::string(k.name) != "client refused, TLS 1.3") {
      EXPECT_THAT(Text(r[0]), HasSubstr(k.want)) << k.name;
    }
    // The missing file keeps its read error even when the TLS handshake fails.
    EXPECT_THAT(Text(r[1]), StartsWith("leer ")) << k.name;
    // Every loaded file gets the first file's handshake error.
    EXPECT_EQ(Text(r[2]), Text(r[0])) << k.name;
    base::Error err = s.Check();
    EXPECT_THAT(Text(err), StartsWith(prefix)) << k.name;
    EXPECT_THAT(err.text(), HasSubstr(k.want)) << k.name;
    // No case may leave a file on the receiver.
    EXPECT_TRUE(rx.Files().empty()) << k.name;
  }
  // Nobody listening, with TLS.
  int port = FreePort();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // A refused TCP connect under TLS nests the connect error inside the TLS prefix. Send and Check
  // give the same text.
  EXPECT_EQ(Text(Make(Secure(port)).Send({F().sc1})[0]),
            "conexión TLS con " + where + ": connect " + where + ": Connection refused");
  EXPECT_EQ(Make(Secure(port)).Check().text(),
            "conexión TLS con " + where + ": connect " + where + ": Connection refused");
}

}  // namespace
}  // namespace vestrano::send
