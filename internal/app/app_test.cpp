#include "internal/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/fixture_test.h"
#include "internal/base/path.h"
#include "internal/dicomimg/dicomimg.h"

namespace vestrano::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Line(const std::string& event, const std::string& rel, const std::string& sop,
                 const std::string& err = "") {
  return event + " " + rel + " sop=" + sop + " " + err;
}

TEST(IsImage, ByExtensionOnly) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {{"a.jpg", true},        {"a.JPEG", true},      {"dir.x/a.Bmp", true},
                        {"a.dcm", false},       {"IM0001", false},     {"a.jpg.tmp", false},
                        {"a.png", false},       {"jpg", false},        {"a.jpg/b", false}};
  for (const auto& c : cases) EXPECT_EQ(isImage(c.path), c.want) << c.path;
}

TEST(HashFile, StreamsTheWholeContent) {
  const testsupport::TempDir tmp("app-hash");
  const fs::path p = tmp.Join("toma");
  std::ofstream(p, std::ios::binary) << "abc";
  auto h = hashFile(OSFiles(), p.string());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(200'000, 'x');  // several reads
  }
  EXPECT_EQ(hashFile(OSFiles(), p.string()).value_or(""),
            "91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b");
  fs::remove(p);
  auto missing = hashFile(OSFiles(), p.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), StartsWith("open " + p.string() + ": "));
}

// JPEG, BMP and DICOM inputs, by content and by name, on their whole road.
TEST_F(PassTest, EachInputIsPreparedRecordedAndDelivered) {
  struct Case {
    std::string rel;
    std::string bytes;
    std::string event;
  };
  const std::string dicom = DICOM("1.2.3.4", "1.2.3.4.5");
  const std::string dicomInJpg = DICOM("1.2.3.9", "1.2.3.9.5");
  const std::vector<Case> cases = {
      {Rel("a", "x.bmp"), MakeBMP(5, 4, 1), "CONVERTIDO"},
      {Rel("a", "y.JPG"), MakeJPEG(16, 8, 2), "CONVERTIDO"},
      {"IM0001", dicom, "DETECTADO"},
      {"z.jpg", dicomInJpg, "DETECTADO"},
  };
  for (const auto& c : cases) Write(c.rel, c.bytes);
  Pass();

  ASSERT_EQ(sender_.batches.size(), 1u);
  EXPECT_EQ(sender_.batches[0].size(), cases.size());
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto rec = RecordOf(c.bytes);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "ENVIADO");
    EXPECT_EQ(rec->File, c.rel);
    EXPECT_EQ(rec->Attempts, 1);
    EXPECT_EQ(rec->LastError, "");
    EXPECT_EQ(rec->SpoolFile, base::path::Join(spool_, rec->SHA256 + ".dcm"));
    EXPECT_TRUE(rec->DetectedAt.Equal(now_));
    EXPECT_FALSE(rec->SOPUID.empty());

    // What the receiver got: the DICOM input byte for byte, or the converted
    // image carrying the record's UIDs.
    const std::string& sent = sender_.received[rec->SpoolFile];
    if (c.event == "DETECTADO") {
      EXPECT_EQ(sent, c.bytes);
    } else {
      fs::path copy = dir_ / "sent.dcm";
      std::ofstream(copy, std::ios::binary) << sent;
      auto info = dicomimg::Inspect(copy.string());
      ASSERT_TRUE(info.has_value()) << info.error().text();
      EXPECT_EQ(info->StudyUID, rec->StudyUID);
      EXPECT_EQ(info->SOPUID, rec->SOPUID);
    }

    std::vector<Row> rows;
    for (auto& r : Rows()) {
      if (r[kFile] == c.rel) rows.push_back(r);
    }
    const std::string size = std::to_string(c.bytes.size());
    const std::string ts = now_.RFC3339UTC();
    EXPECT_EQ(rows, (std::vector<Row>{
                        {ts, "estacion-1", c.rel, size, rec->SHA256, rec->StudyUID, rec->SOPUID,
                         c.event, "0", ""},
                        {ts, "estacion-1", c.rel, size, rec->SHA256, rec->StudyUID, rec->SOPUID,
                         "ENVIADO", "1", ""},
                    }));
    EXPECT_EQ(LogsWith(" " + c.rel + " "),
              (std::vector<std::string>{Line(c.event, c.rel, rec->SOPUID),
                                        Line("ENVIADO", c.rel, rec->SOPUID)}));
  }
  // The DICOM files keep their own UIDs; the two images share their folder's study.
  EXPECT_EQ(RecordOf(dicom)->StudyUID, "1.2.3.4");
  EXPECT_EQ(RecordOf(dicom)->SOPUID, "1.2.3.4.5");
  EXPECT_EQ(RecordOf(cases[0].bytes)->StudyUID, RecordOf(cases[1].bytes)->StudyUID);
  EXPECT_EQ(table_->Group("carpeta:a#n"), "2");

  // Nothing more happens while the files stay as they are.
  size_t rows = Rows().size();
  Pass();
  EXPECT_EQ(Rows().size(), rows);
  EXPECT_EQ(sender_.batches.size(), 1u);
}

TEST_F(PassTest, DuplicatesAreRowsOnly) {
  const std::string bytes = MakeBMP(3, 3, 9);
  Write(Rel("a", "x.bmp"), bytes);
  Write(Rel("b", "x.bmp"), bytes);
  Pass();
  auto rec = RecordOf(bytes);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->File, Rel("a", "x.bmp"));
  ASSERT_EQ(sender_.batches.size(), 1u);
  EXPECT_EQ(sender_.batches[0].size(), 1u);
  auto dups = RowsOf("DUPLICADO");
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0], (Row{now_.RFC3339UTC(), "estacion-1", Rel("b", "x.bmp"),
                          std::to_string(bytes.size()), rec->SHA256, rec->StudyUID, rec->SOPUID,
                          "DUPLICADO", "0", "igual a " + Rel("a", "x.bmp")}));
  EXPECT_EQ(LogsWith("DUPLICADO"),
            std::vector<std::string>{Line("DUPLICADO", Rel("b", "x.bmp"), rec->SOPUID,
                                          "igual a " + Rel("a", "x.bmp"))});

  // After delivery, under a name that differs only in letter case.
  Write(Rel("A", "x.bmp"), bytes);
  Pass();
  EXPECT_EQ(RowsOf("DUPLICADO").size(), 2u);
  EXPECT_EQ(sender_.batches.size(), 1u);

  // A restart hands every file over again: the recorded name is silent, each
  // copy writes one more row, nothing is stored or sent.
  Start();
  Pass();
  EXPECT_EQ(RowsOf("DUPLICADO").size(), 4u);
  EXPECT_EQ(RowsOf("ENVIADO").size(), 1u);
  EXPECT_EQ(sender_.batches.size(), 1u);
  EXPECT_EQ(RecordOf(bytes)->State, "ENVIADO");
}

TEST_F(PassTest, RefusedContentFailsForGood) {
  struct Case {
    std::string rel;
    std::string bytes;
    std::string error;  // the beginning of the error
  };
  std::string truncated = MakeJPEG(64, 64, 3);
  truncated.resize(truncated.size() / 2);
  const std::vector<Case> cases = {
      {"IM0002", "hola, no soy una imagen", "formato no soportado: no es DICOM ni JPG/BMP"},
      {"x.dcm", MakeJPEG(8, 8, 4), "formato no soportado: no es DICOM ni JPG/BMP"},
      {"bad.jpg", "no soy JPEG", "formato no soportado: "},
      {"trunc.jpg", truncated, "formato no soportado: "},
      {"noSOP.dcm", DICOM("1.2.3", ""), "formato no soportado: "},
  };
  for (const auto& c : cases) Write(c.rel, c.bytes);
  Pass();
  EXPECT_TRUE(sender_.batches.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto rec = RecordOf(c.bytes);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "FALLIDO");
    EXPECT_THAT(rec->LastError, StartsWith(c.error));
    EXPECT_EQ(rec->SpoolFile, base::path::Join(spool_, rec->SHA256 + ".dcm"));
    EXPECT_EQ(rec->StudyUID, "");
    EXPECT_EQ(rec->SOPUID, "");
    EXPECT_EQ(rec->Attempts, 0);
    std::vector<Row> rows;
    for (auto& r : Rows()) {
      if (r[kFile] == c.rel) rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][kState], "FALLIDO");
    EXPECT_EQ(rows[0][kError], rec->LastError);
    EXPECT_EQ(LogsWith(" " + c.rel + " "),
              std::vector<std::string>{Line("FALLIDO", c.rel, "", rec->LastError)});
  }
  // Written again with the same bytes, a refused content is never tried again.
  for (const auto& c : cases) fs::remove(fs::path(watched_) / c.rel);
  Tick();
  for (const auto& c : cases) Write(c.rel, c.bytes);
  Pass();
  EXPECT_EQ(RowsOf("FALLIDO").size(), cases.size());
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

// A capture that crashed the toolkit's reader, and the agent with it, at
// every start (its nesting hidden from every walk of the bytes): refused for
// good, alone, and the good capture after it is delivered in the same pass.
TEST_F(PassTest, ACaptureThatCrashesTheReaderFailsAloneAndForGood) {
  const std::string crashing = testsupport::HiddenNesting(testsupport::Hidden::kSequenceDelimiter, 50'000);
  const std::string good = DICOM("1.2.3", "1.2.3.30");
  Write("a-rota.dcm", crashing);
  Write("b-buena.dcm", good);
  Pass();

  auto refused = RecordOf(crashing);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->State, "FALLIDO");
  EXPECT_THAT(refused->LastError, StartsWith("formato no soportado: DICOM ilegible: "));
  auto delivered = RecordOf(good);
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->State, "ENVIADO");
  ASSERT_EQ(sender_.batches.size(), 1u);
  EXPECT_EQ(sender_.batches[0], std::vector<std::string>{delivered->SpoolFile});

  // After a restart the refused capture is passed over, never read again.
  Start();
  Pass();
  EXPECT_EQ(RowsOf("FALLIDO").size(), 1u);
  EXPECT_EQ(sender_.batches.size(), 1u);
}

TEST_F(PassTest, InstanceNumbersSkipRefusedImagesButNotUndecodableOnes) {
  std::string truncated = MakeJPEG(64, 64, 5);
  truncated.resize(truncated.size() * 2 / 3);
  Write(Rel("s", "1.bmp"), MakeBMP(2, 2, 1));
  Write(Rel("s", "2.jpg"), "no soy una imagen");
  Write(Rel("s", "3.bmp"), MakeBMP(2, 2, 2));
  Write(Rel("t", "1.bmp"), MakeBMP(2, 2, 3));
  Write(Rel("t", "2.jpg"), truncated);
  Write(Rel("t", "3.bmp"), MakeBMP(2, 2, 4));
  Pass();
  EXPECT_EQ(RowsOf("FALLIDO").size(), 2u);
  EXPECT_EQ(RowsOf("CONVERTIDO").size(), 4u);
  EXPECT_EQ(table_->Group("carpeta:s#n"), "2");  // the refused image used no number
  EXPECT_EQ(table_->Group("carpeta:t#n"), "3");  // the undecodable one left a gap
}

TEST_F(PassTest, FiftyRecordsPerBatchOldestFirst) {
  std::vector<std::string> want;
  for (int i = 0; i < 51; ++i) {
    state::Record r;
    r.SHA256 = std::string(60, 'a') + std::to_string(1000 + i);
    // Two records per second: the second of each pair wins its tie by name.
    r.File = std::string(i % 2 == 0 ? "b" : "a") + std::to_string(1000 + i);
    r.State = "PENDIENTE";
    r.SpoolFile = base::path::Join(spool_, r.SHA256 + ".dcm");
    r.DetectedAt = now_.Add(base::kSecond * (i / 2));
    ASSERT_TRUE(store_->Put(r).ok());
    want.push_back(r.SpoolFile);
  }
  for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
  Tick();
  ASSERT_EQ(sender_.batches.size(), 1u);
  EXPECT_EQ(sender_.batches[0], std::vector<std::string>(want.begin(), want.begin() + 50));
  Tick();
  ASSERT_EQ(sender_.batches.size(), 2u);
  EXPECT_EQ(sender_.batches[1], std::vector<std::string>{want[50]});
  Tick();
  EXPECT_EQ(sender_.batches.size(), 2u);  // nothing due: no association
  EXPECT_EQ(RowsOf("ENVIADO").size(), 51u);
}

TEST_F(PassTest, UnreachableReceiverIsRetriedWithGrowingDelays) {
  const std::string bytes = DICOM("1.2.3", "1.2.3.1");
  Write("IM1", bytes);
  sender_.result = [](const std::string&) {
    return send::Result{base::Error("conexión TLS con 127.0.0.1:1: rechazada"), {}};
  };
  Tick();
  const base::Duration delays[] = {1 * base::kMinute,  2 * base::kMinute,  4 * base::kMinute,
                                   8 * base::kMinute,  16 * base::kMinute, 30 * base::kMinute,
                                   30 * base::kMinute};
  int attempt = 0;
  for (base::Duration delay : delays) {
    ++attempt;
    Tick();  // handed over (first time) or due again
    auto rec = RecordOf(bytes);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "PENDIENTE");
    EXPECT_EQ(rec->Attempts, attempt);
    EXPECT_EQ(rec->LastError, "conexión TLS con 127.0.0.1:1: rechazada");
    EXPECT_TRUE(rec->NextAttempt.Equal(now_.Add(delay))) << attempt;
    auto rows = RowsOf("REINTENTO");
    ASSERT_EQ(rows.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(rows.back()[kAttempts], std::to_string(attempt));
    EXPECT_EQ(rows.back()[kError], rec->LastError);
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{rec->SHA256 + ".dcm"});
    // Not due a nanosecond before its next attempt.
    now_ = now_.Add(delay - base::kNanosecond);
    Tick();
    EXPECT_EQ(sender_.batches.size(), static_cast<size_t>(attempt));
    now_ = now_.Add(base::kNanosecond);
  }
  EXPECT_TRUE(RowsOf("FALLIDO").empty());
  sender_.result = [](const std::string&) { return send::Result{}; };
  Tick();
  EXPECT_EQ(RecordOf(bytes)->State, "ENVIADO");
  EXPECT_EQ(RecordOf(bytes)->Attempts, 8);
}

// A store that ends the association fails its own file alone: the files of
// the batch that were never offered keep their records as they were and go
// out in the next pass, while the culprit waits out its delay.
TEST_F(PassTest, FilesNeverOfferedAreNotChargedWithTheFailure) {
  struct Case {
    std::string name;
    size_t culprit;  // its place in the batch of four
  };
  const Case cases[] = {{"at the head", 0}, {"in the middle", 2}};
  const std::string lost = "C-STORE: conexión perdida: conexión cerrada por el receptor";
  const std::string unoffered = "no enviado: la asociación terminó antes";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "c" + std::to_string(n++);
    // Four due records, oldest first, each with two failed attempts behind it.
    std::vector<state::Record> before;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
      state::Record r;
      r.SHA256 = std::string(63, static_cast<char>('a' + n)) + std::to_string(i);
      r.File = tag + "-IM" + std::to_string(i);
      r.State = "PENDIENTE";
      r.SpoolFile = base::path::Join(spool_, r.SHA256 + ".dcm");
      r.Attempts = 2;
      r.LastError = "caído";
      r.NextAttempt = now_;
      r.DetectedAt = now_.Add(base::kSecond * i);
      fs::create_directories(spool_);
      std::ofstream(r.SpoolFile) << r.File;
      ASSERT_TRUE(store_->Put(r).ok());
      before.push_back(r);
      paths.push_back(r.SpoolFile);
    }
    const std::string culprit = paths[c.culprit];
    bool ended = false;
    sender_.result = [&](const std::string& p) {
      if (p == sender_.batches.back().front()) ended = false;
      if (ended) return send::Result{base::Error(unoffered), {}, false};
      if (p == culprit) {
        ended = true;
        return send::Result{base::Error(lost), {}};
      }
      return send::Result{};
    };
    const size_t batches = sender_.batches.size();
    Tick();
    ASSERT_EQ(sender_.batches.size(), batches + 1);
    EXPECT_EQ(sender_.batches.back(), paths);
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(i);
      auto rec = store_->Get(before[i].SHA256);
      ASSERT_TRUE(rec.has_value());
      if (i < c.culprit) {
        EXPECT_EQ(rec->State, "ENVIADO");
      } else if (i == c.culprit) {
        EXPECT_EQ(rec->State, "PENDIENTE");
        EXPECT_EQ(rec->Attempts, 3);
        EXPECT_EQ(rec->LastError, lost);
        EXPECT_TRUE(rec->NextAttempt.Equal(now_.Add(4 * base::kMinute)));
      } else {
        EXPECT_EQ(rec->State, "PENDIENTE");
        EXPECT_EQ(rec->Attempts, 2);
        EXPECT_EQ(rec->LastError, "caído");
        EXPECT_TRUE(rec->NextAttempt.Equal(now_));
      }
    }
    // One row for the culprit; the files left waiting share one log line.
    std::vector<std::string> retried;
    for (const auto& r : RowsOf("REINTENTO")) {
      if (r[kFile].starts_with(tag)) retried.push_back(r[kFile]);
    }
    EXPECT_EQ(retried, std::vector<std::string>{before[c.culprit].File});
    const std::string waiting = std::to_string(paths.size() - c.culprit - 1) +
                                " de 4 archivos del lote no se ofrecieron al receptor y esperan al "
                                "próximo envío: " + unoffered;
    EXPECT_EQ(LogsWith(waiting).size(), 1u);

    // The next pass delivers the others; the culprit keeps its delay.
    Tick();
    ASSERT_EQ(sender_.batches.size(), batches + 2);
    EXPECT_EQ(sender_.batches.back(), std::vector<std::string>(paths.begin() + c.culprit + 1, paths.end()));
    for (size_t i = c.culprit + 1; i < paths.size(); ++i) {
      EXPECT_EQ(store_->Get(before[i].SHA256)->State, "ENVIADO");
    }
    EXPECT_EQ(store_->Get(before[c.culprit].SHA256)->Attempts, 3);
    Tick();
    EXPECT_EQ(sender_.batches.size(), batches + 2);
    now_ = now_.Add(4 * base::kMinute);
    sender_.result = [](const std::string&) { return send::Result{}; };
    Tick();
    EXPECT_EQ(sender_.batches.back(), std::vector<std::string>{culprit});
    EXPECT_EQ(store_->Get(before[c.culprit].SHA256)->State, "ENVIADO");
  }
}

// A batch in which no file was offered at all says nothing of any one file:
// every one carries the failure, so that such a receiver is still retried
// with growing delays.
TEST_F(PassTest, BatchWithNoFileOfferedChargesEveryFile) {
  const std::string a = DICOM("1.2.3", "1.2.3.10"), b = DICOM("1.2.3", "1.2.3.11");
  Write("IM1", a);
  Write("IM2", b);
  sender_.result = [](const std::string&) { return send::Result{base::Error("sin asociación"), {}, false}; };
  Pass();
  for (const auto* bytes : {&a, &b}) {
    auto rec = RecordOf(*bytes);
    EXPECT_EQ(rec->Attempts, 1);
    EXPECT_EQ(rec->LastError, "sin asociación");
  }
  EXPECT_EQ(RowsOf("REINTENTO").size(), 2u);
}

// A delivery whose record cannot be saved keeps its spool file until the
// record is on disk: a restart in between sends the file once more instead
// of failing for ever on a file that is gone.
TEST_F(PassTest, DeliveredFileStaysInTheSpoolUntilItsRecordIsSaved) {
  struct Case {
    std::string name;
    bool restart;  // the agent stops before any save succeeds
  };
  const Case cases[] = {{"saved later", false}, {"restarted", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "IM" + std::to_string(n);
    const std::string bytes = DICOM("1.2.3", "1.2.3.20." + std::to_string(n++));
    Write(rel, bytes);
    sender_.result = [](const std::string&) { return send::Result{base::Error("caído"), {}}; };
    Pass();
    auto rec = RecordOf(bytes);
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->State, "PENDIENTE");

    // The disk fills up: the delivery cannot be saved.
    fs::create_directories(fs::path(statePath_ + ".tmp") / "x");
    sender_.result = [](const std::string&) { return send::Result{}; };
    now_ = now_.Add(base::kHour);
    const size_t batches = sender_.batches.size();
    Tick();
    EXPECT_EQ(sender_.batches.size(), batches + 1);
    EXPECT_EQ(RecordOf(bytes)->State, "ENVIADO");  // in memory
    EXPECT_EQ(LogsWith("no se pudo guardar el estado: ").size(), 1u);
    EXPECT_EQ(LogsWith(Line("ENVIADO", rel, "1.2.3.20." + std::to_string(n - 1))).size(), 1u);
    EXPECT_TRUE(fs::exists(rec->SpoolFile));
    Tick();  // still full: the file stays and is not sent again
    EXPECT_TRUE(fs::exists(rec->SpoolFile));
    EXPECT_EQ(sender_.batches.size(), batches + 1);

    fs::remove_all(statePath_ + ".tmp");
    if (c.restart) {
      Start();
      EXPECT_EQ(RecordOf(bytes)->State, "PENDIENTE");
    }
    Tick();
    EXPECT_EQ(sender_.batches.size(), batches + (c.restart ? 2 : 1));
    EXPECT_FALSE(fs::exists(rec->SpoolFile));
    Start();
    EXPECT_EQ(RecordOf(bytes)->State, "ENVIADO");
    logs_.clear();
  }
}

TEST(LogText, InvalidBytesReplacedAndControlCharactersEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"DETECTADO a\\b.dcm sop=1.2 ", "DETECTADO a\\b.dcm sop=1.2 "},
      {"ñandú.jpg", "ñandú.jpg"},
      {"a\nFALLIDO falso", "a\\x0aFALLIDO falso"},
      {"\r\t\x1b[2J\x7f", "\\x0d\\x09\\x1b[2J\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\xc2\x85next", "\\u0085next"},
      {"ca\xffp\xe9.jpg", "ca\xef\xbf\xbdp\xef\xbf\xbd.jpg"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logText(in), want) << in;
}

TEST_F(PassTest, SpoolFileDeletedByHandIsRetriedWithTheReadError) {
  // The real sender, with nothing listening on its port.
  send::Options opts;
  opts.Server = "127.0.0.1:1";
  opts.CalledAE = "RECEPTOR";
  opts.CallingAE = "ESTACION";
  opts.Insecure = true;
  auto real = send::New(opts);
  ASSERT_TRUE(real.has_value());
  sender_in_use_ = &*real;
  Start();
  const std::string bytes = DICOM("1.2.3", "1.2.3.2");
  Write("IM1", bytes);
  Pass();
  auto rec = RecordOf(bytes);
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->State, "PENDIENTE");
  fs::remove(rec->SpoolFile);
  for (int i = 0; i < 3; ++i) {
    now_ = now_.Add(base::kHour);
    Tick();
  }
  rec = RecordOf(bytes);
  EXPECT_EQ(rec->State, "PENDIENTE");
  EXPECT_EQ(rec->Attempts, 4);
  auto rows = RowsOf("REINTENTO");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows.back()[kError], HasSubstr(rec->SpoolFile));
  EXPECT_EQ(rows.back()[kError], rec->LastError);
  EXPECT_EQ(rows[2][kError], rec->LastError);
}

TEST_F(PassTest, DeliveredWithAWarningShowsItInTheRow) {
  const std::string bytes = DICOM("1.2.3", "1.2.3.3");
  Write("IM1", bytes);
  sender_.result = [](const std::string&) {
    return send::Result{base::Error(), "C-STORE: estado 0xB000 (coerción)"};
  };
  Pass();
  auto rec = RecordOf(bytes);
  EXPECT_EQ(rec->State, "ENVIADO");
  EXPECT_EQ(rec->LastError, "");
  auto rows = RowsOf("ENVIADO");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][kError], "C-STORE: estado 0xB000 (coerción)");
  EXPECT_EQ(LogsWith("ENVIADO"),
            std::vector<std::string>{Line("ENVIADO", "IM1", "1.2.3.3", "C-STORE: estado 0xB000 (coerción)")});
}

TEST_F(PassTest, StateFileThatCannotBeWritten) {
  // A folder in the way of the state file's temporary file fails every save.
  fs::create_directories(fs::path(statePath_ + ".tmp") / "x");
  const std::string dicom = DICOM("1.2.3", "1.2.3.4");
  const std::string image = MakeBMP(3, 2, 7);
  Write("IM1", dicom);
  Write(Rel("a", "x.bmp"), image);
  Pass();

  // The DICOM file goes its way; each stored event is preceded by the failure.
  auto rec = RecordOf(dicom);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "ENVIADO");
  std::vector<std::string> lines;
  for (size_t i = 0; i < logs_.size(); ++i) {
    if (logs_[i].find(" IM1 ") != std::string::npos) {
      ASSERT_GT(i, 0u);
      EXPECT_THAT(logs_[i - 1], StartsWith("no se pudo guardar el estado: "));
      lines.push_back(logs_[i]);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{Line("DETECTADO", "IM1", "1.2.3.4"),
                                             Line("ENVIADO", "IM1", "1.2.3.4")}));
  EXPECT_EQ(RowsOf("ENVIADO").size(), 1u);

  // The image cannot have its grouping saved: a failed try, no record.
  auto failed = RowsOf("FALLIDO");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0][kFile], Rel("a", "x.bmp"));
  EXPECT_FALSE(RecordOf(image).has_value());

  // Once the state file can be written, the image is taken in and delivered once.
  fs::remove_all(statePath_ + ".tmp");
  Pass();
  EXPECT_EQ(RecordOf(image)->State, "ENVIADO");
  EXPECT_EQ(RowsOf("ENVIADO").size(), 2u);
  EXPECT_EQ(sender_.batches.size(), 2u);  // the DICOM file was not sent again
  Start();
  EXPECT_EQ(RecordOf(dicom)->State, "ENVIADO");
  EXPECT_EQ(RecordOf(image)->State, "ENVIADO");
}

TEST_F(PassTest, SpoolFolderAwayForAPassLosesNothing) {
  std::ofstream(spool_) << "un archivo en lugar de la carpeta";
  const std::string image = MakeJPEG(8, 8, 8);
  Write(Rel("a", "x.jpg"), image);
  Pass();
  auto failed = RowsOf("FALLIDO");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0][kError], StartsWith("mkdir " + spool_ + ": "));
  EXPECT_EQ(LogsWith("FALLIDO"),
            std::vector<std::string>{Line("FALLIDO", Rel("a", "x.jpg"), "", failed[0][kError])});
  EXPECT_FALSE(RecordOf(image).has_value());
  EXPECT_TRUE(sender_.batches.empty());

  fs::remove(spool_);
  Pass();
  auto rec = RecordOf(image);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "ENVIADO");
  EXPECT_EQ(RowsOf("CONVERTIDO").size(), 1u);
  EXPECT_EQ(RowsOf("ENVIADO").size(), 1u);
  Pass();
  EXPECT_EQ(RowsOf("ENVIADO").size(), 1u);
}

// A failure of the station's storage, or a passing failure to read the input,
// at any step of the preparation: a failed try, the temporary file removed,
// no record, and the file prepared anew (with a new number) on a later pass.
TEST_F(PassTest, PreparationFailuresThatAreNotTheContentsAreTriedAgain) {
  struct Case {
    std::string name;
    bool image;
    FaultyFiles::Fault fault;
  };
  const std::vector<Case> cases = {
      {"replace", true, {"replace", "spool"}},   {"write", true, {"write", "spool"}},
      {"commit", true, {"commit", "spool"}},     {"mkdir", true, {"mkdir", "spool"}},
      {"replace", false, {"replace", "spool"}},  {"write", false, {"write", "spool"}},
      {"commit", false, {"commit", "spool"}},
      // The input opened after its digest was taken: the copy's open and read.
      {"open input", false, {"open", "input", 1, 1}},
      {"read input", false, {"read", "input", 1, 2}},  // the digest reads twice
      // A folder with content where the spool file goes: the whole temporary
      // file cannot be moved into place, nor the folder deleted.
      {"move", true, {}},
      {"move", false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.image ? " image" : " dicom"));
    const std::string folder = "f" + std::to_string(n++);
    const std::string rel = Rel(folder, c.image ? "input.bmp" : "input.dcm");
    const std::string bytes =
        c.image ? MakeBMP(2, 2, static_cast<uint8_t>(n)) : DICOM("1.2.3", "1.2.3.7." + std::to_string(n));
    Write(rel, bytes);
    const fs::path in_the_way = fs::path(spool_) / (Digest(bytes) + ".dcm");
    if (c.fault.op.empty()) {
      fs::create_directories(in_the_way / "x");
    } else {
      files_.Add(c.fault);
    }
    size_t sent = RowsOf("ENVIADO").size();
    Pass();
    auto failed = RowsOf("FALLIDO");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()[kFile], rel);
    if (c.fault.op.empty()) {
      EXPECT_THAT(failed.back()[kError], HasSubstr("remove " + in_the_way.string() + ": "));
      fs::remove_all(in_the_way);
    } else {
      EXPECT_THAT(failed.back()[kError], HasSubstr("fallo provocado"));
    }
    EXPECT_FALSE(RecordOf(bytes).has_value());
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});  // no ".tmp" left behind

    Pass();
    auto rec = RecordOf(bytes);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "ENVIADO");
    EXPECT_EQ(RowsOf("ENVIADO").size(), sent + 1);
    if (c.image) {
      // Except when the folder could not be made, the failed try had used a number.
      EXPECT_EQ(table_->Group("carpeta:" + folder + "#n"), c.fault.op == "mkdir" ? "1" : "2");
    }
    Pass();
    EXPECT_EQ(RowsOf("ENVIADO").size(), sent + 1);
  }
}

TEST_F(PassTest, UnreadableInputIsOfferedAgain) {
  const std::string bytes = MakeBMP(2, 2, 40);
  Write("x.bmp", bytes);
  files_.Add({"read", "x.bmp", 1});
  Pass();
  const std::string path = base::path::Join(watched_, "x.bmp");
  EXPECT_EQ(logs_, std::vector<std::string>{"no se pudo leer x.bmp: read " + path + ": fallo provocado"});
  EXPECT_TRUE(Rows().empty());
  Pass();
  EXPECT_EQ(RecordOf(bytes)->State, "ENVIADO");
}

TEST_F(PassTest, WatchedFolderAwayStillSendsWhatIsDue) {
  Write("IM1", DICOM("1.2.3", "1.2.3.8"));
  sender_.result = [](const std::string&) { return send::Result{base::Error("caído"), {}}; };
  Pass();
  fs::remove_all(watched_);
  sender_.result = [](const std::string&) { return send::Result{}; };
  now_ = now_.Add(base::kHour);
  Tick();
  Tick();
  auto away = LogsWith("carpeta no disponible: ");
  ASSERT_EQ(away.size(), 2u);
  EXPECT_THAT(away[0], HasSubstr(watched_));
  EXPECT_EQ(RowsOf("ENVIADO").size(), 1u);
}

TEST_F(PassTest, ManifestAndSpoolFailuresAreLoggedAndThePassGoesOn) {
  std::ofstream(base::path::Join(data_, "manifiesto")) << "en el camino";
  files_.Add({"remove", ".dcm", 1});
  Write("IM1", DICOM("1.2.3", "1.2.3.9"));
  Pass();
  const std::string spool = base::path::Join(spool_, SpoolFiles().at(0));
  ASSERT_EQ(logs_.size(), 5u);
  EXPECT_THAT(logs_[0], StartsWith("no se pudo escribir el manifiesto: "));
  EXPECT_EQ(logs_[1], Line("DETECTADO", "IM1", "1.2.3.9"));
  EXPECT_THAT(logs_[2], StartsWith("no se pudo escribir el manifiesto: "));
  EXPECT_EQ(logs_[3], Line("ENVIADO", "IM1", "1.2.3.9"));
  EXPECT_EQ(logs_[4], "no se pudo borrar del spool " + spool + ": remove " + spool + ": fallo provocado");
  EXPECT_EQ(store_->Get(SpoolFiles().at(0).substr(0, 64))->State, "ENVIADO");
}

TEST_F(PassTest, NumberingGoesOnAcrossRestartsThroughTheStateFile) {
  const std::string first = MakeBMP(2, 2, 50), second = MakeBMP(2, 2, 51);
  Write(Rel("s", "1.bmp"), first);
  Pass();
  Start();
  Write(Rel("s", "2.bmp"), second);
  Pass();
  EXPECT_EQ(RecordOf(first)->StudyUID, RecordOf(second)->StudyUID);
  EXPECT_EQ(table_->Group("carpeta:s#n"), "2");
  const std::string text = ReadAll(statePath_);
  EXPECT_THAT(text, HasSubstr("\"carpeta:s#n\": \"2\""));
  EXPECT_THAT(text, HasSubstr("\"carpeta:s#serie\""));
}

}  // namespace
}  // namespace vestrano::app::testing

namespace vestrano::app::testing {
namespace {

// The grouper over the real state file, across restarts: every run opens the
// file anew, as the agent does when it starts.
TEST_F(PassTest, GrouperKeepsItsTableInTheStateFile) {
  const int64_t ten = 1'699'956'000;  // 10:00:00 UTC
  struct Step {
    int64_t at;       // seconds after 10:00:00
    bool restart;     // reopen the state file before this image
    int64_t group;    // the time group's opening second, after 10:00:00
    int32_t number;
  };
  const Step steps[] = {{0, false, 0, 1},    {599, true, 0, 2},   {1198, true, 0, 3},
                        {1800, false, 1800, 1}, {1801, true, 1800, 2}};
  int uids = 0;
  auto maker = [&uids]() -> base::Expected<std::string> { return "2.25." + std::to_string(++uids); };
  std::string firstStudy;
  for (const auto& s : steps) {
    if (s.restart) Start("tiempo");
    group::Grouper g = group::New(*table_, "tiempo", 10 * base::kMinute, maker);
    auto a = g.Assign("x.jpg", base::Time::FromUnix(ten + s.at));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->InstanceNumber, s.number) << s.at;
    EXPECT_EQ(table_->Group("tiempo:actual"), "tiempo:" + std::to_string(ten + s.group)) << s.at;
    if (firstStudy.empty()) firstStudy = a->StudyUID;
    EXPECT_EQ(a->StudyUID == firstStudy, s.group == 0) << s.at;
  }
  EXPECT_EQ(uids, 4);  // two studies, one series each
  // A counter spoiled in the file starts the study again at 1.
  const std::string key = "tiempo:" + std::to_string(ten + 1800) + "#n";
  ASSERT_TRUE(table_->SetGroup(key, "dos").ok());
  Start("tiempo");
  group::Grouper g = group::New(*table_, "tiempo", 10 * base::kMinute, maker);
  auto again = g.Assign("x.jpg", base::Time::FromUnix(ten + 1802));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->InstanceNumber, 1);
  EXPECT_THAT(ReadAll(statePath_), HasSubstr("\"" + key + "\": \"1\""));
}

}  // namespace
}  // namespace vestrano::app::testing
