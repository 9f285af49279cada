// The agent end to end: the built program in a station folder of its own,
// run with "ejecutar", delivering to DCMTK's storescp over TLS with the
// station's client certificate, and stopped with Ctrl+C.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "tests/harness.h"

namespace vestrano::e2e {
namespace {

namespace fs = std::filesystem;
namespace support = testsupport;

const char* kStartBanner = "Corriendo en primer plano. Ctrl+C para detener.";
const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

std::string StartLine(const Station& st, const std::string& server) {
  return "vestrano 0.2.1 vigilando " + st.watch() + ", envío a " + server;
}

// SIGINT, then the exit code (-1 when the agent did not end in time).
int Interrupt(Process& agent) {
  agent.Signal(SIGINT);
  return agent.Wait(seconds(20));
}

struct DicomFile {
  std::string sop_class, sop, study, photometric;
  long rows = 0, columns = 0;
};

DicomFile ReadDicom(const std::string& path) {
  DcmFileFormat ff;
  DicomFile d;
  if (ff.loadFile(path.c_str()).bad()) return d;
  DcmDataset* ds = ff.getDataset();
  OFString v;
  if (ds->findAndGetOFString(DCM_SOPClassUID, v).good()) d.sop_class = v.c_str();
  if (ds->findAndGetOFString(DCM_SOPInstanceUID, v).good()) d.sop = v.c_str();
  if (ds->findAndGetOFString(DCM_StudyInstanceUID, v).good()) d.study = v.c_str();
  if (ds->findAndGetOFString(DCM_PhotometricInterpretation, v).good()) d.photometric = v.c_str();
  Uint16 n = 0;
  if (ds->findAndGetUint16(DCM_Rows, n).good()) d.rows = n;
  if (ds->findAndGetUint16(DCM_Columns, n).good()) d.columns = n;
  return d;
}

// The received files by their SOP Instance UID.
std::map<std::string, std::string> ReceivedBySOP(const Receiver& r) {
  std::map<std::string, std::string> out;
  for (const auto& f : r.Files()) out[ReadDicom(f).sop] = f;
  return out;
}

bool Delivered(const Station& st, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    if (!st.HasRow(f, "ENVIADO")) return false;
  }
  return true;
}

TEST(EndToEnd, DeliversJpegBmpAndDicomAndRecordsEveryEvent) {
  Receiver receiver(support::FreePort());
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  auto agent = st.Start();
  ASSERT_TRUE(WaitFor([&] { return st.Log().find(StartLine(st, receiver.Address())) != std::string::npos; },
                      seconds(10)))
      << agent->Output();

  const std::string jpeg = st.Drop("a.jpg", MakeJPEG(320, 240, 1));
  const std::string bmp = st.Drop("sub/b.bmp", MakeBMP(64, 48, 2));
  const std::string dcm_src = st.root() + "/c-original.dcm";
  support::WriteDICOM(dcm_src, support::kCT, "1.2.826.0.1.3680043.2.1143.7001.1");
  const std::string dcm = st.Drop("c.dcm", ReadAll(dcm_src));
  // The copy only once the original is recorded, so which one is the copy is not left to the walk order.
  ASSERT_TRUE(WaitFor([&] { return st.HasRow("a.jpg", "CONVERTIDO"); }, seconds(30))) << st.Log();
  st.Drop("sub/copia.jpg", jpeg);
  const std::string broken = st.Drop("roto.jpg", "esto no es una imagen\n");

  ASSERT_TRUE(WaitFor([&] { return Delivered(st, {"a.jpg", "sub/b.bmp", "c.dcm"}) &&
                                   st.HasRow("roto.jpg", "FALLIDO") && st.HasRow("sub/copia.jpg", "DUPLICADO"); },
                      seconds(30)))
      << st.Log();
  EXPECT_EQ(Interrupt(*agent), 0);

  // The manifest: one file of today, every event with what it carries.
  EXPECT_TRUE(fs::exists(st.data() + "/manifiesto/manifiesto-" + Today() + ".csv"));
  struct Want {
    std::string file, bytes;
    std::vector<std::string> events;
  };
  const std::vector<Want> wants = {
      {"a.jpg", jpeg, {"CONVERTIDO", "ENVIADO"}},
      {"sub/b.bmp", bmp, {"CONVERTIDO", "ENVIADO"}},
      {"c.dcm", dcm, {"DETECTADO", "ENVIADO"}},
      {"sub/copia.jpg", jpeg, {"DUPLICADO"}},
      {"roto.jpg", broken, {"FALLIDO"}},
  };
  const std::regex ts(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  std::map<std::string, Row> sent;  // file -> its ENVIADO row
  for (const auto& w : wants) {
    SCOPED_TRACE(w.file);
    std::vector<Row> rows = st.RowsOf(w.file);
    ASSERT_EQ(rows.size(), w.events.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& r = rows[i];
      EXPECT_EQ(r["estado"], w.events[i]);
      EXPECT_TRUE(std::regex_match(r["ts"], ts)) << r["ts"];
      EXPECT_EQ(r["estacion"], "SALA-E2E");
      EXPECT_EQ(r["tamano"], std::to_string(w.bytes.size()));
      EXPECT_EQ(r["sha256"], Sha256Hex(w.bytes));
      EXPECT_EQ(r["intentos"], r["estado"] == "ENVIADO" ? "1" : "0");
      if (r["estado"] == "ENVIADO") sent[w.file] = r;
    }
  }
  // The row before ENVIADO names the same UIDs; errors only where something failed.
  for (const auto& file : {"a.jpg", "sub/b.bmp", "c.dcm"}) {
    std::vector<Row> rows = st.RowsOf(file);
    EXPECT_EQ(rows[0]["sop_uid"], rows[1]["sop_uid"]);
    EXPECT_EQ(rows[0]["study_uid"], rows[1]["study_uid"]);
    EXPECT_EQ(rows[0]["error"], "");
    EXPECT_EQ(rows[1]["error"], "");
  }
  EXPECT_EQ(st.RowsOf("c.dcm")[0]["sop_uid"], "1.2.826.0.1.3680043.2.1143.7001.1");
  EXPECT_EQ(st.RowsOf("c.dcm")[0]["study_uid"], "1.2.826.0.1.3680043.2.1143.1");
  Row dup = st.RowsOf("sub/copia.jpg")[0];
  EXPECT_EQ(dup["error"], "igual a a.jpg");
  EXPECT_EQ(dup["sop_uid"], sent["a.jpg"]["sop_uid"]);
  EXPECT_EQ(st.RowsOf("roto.jpg")[0]["error"].rfind("formato no soportado: ", 0), 0u)
      << st.RowsOf("roto.jpg")[0]["error"];

  // The receiver: three stores, the DICOM file's data set unchanged, the
  // images as Secondary Capture under the UIDs the manifest names.
  EXPECT_EQ(receiver.Stores(), 3);
  auto received = ReceivedBySOP(receiver);
  ASSERT_EQ(received.size(), 3u);
  ASSERT_TRUE(received.count("1.2.826.0.1.3680043.2.1143.7001.1"));
  EXPECT_EQ(support::CanonicalFile(received["1.2.826.0.1.3680043.2.1143.7001.1"]), support::CanonicalFile(dcm_src));
  struct Image {
    std::string file;
    long rows, columns;
  };
  for (const Image& img : {Image{"a.jpg", 240, 320}, Image{"sub/b.bmp", 48, 64}}) {
    SCOPED_TRACE(img.file);
    ASSERT_TRUE(received.count(sent[img.file]["sop_uid"]));
    DicomFile d = ReadDicom(received[sent[img.file]["sop_uid"]]);
    EXPECT_EQ(d.sop_class, kSecondaryCapture);
    EXPECT_EQ(d.study, sent[img.file]["study_uid"]);
    EXPECT_EQ(d.photometric, "RGB");
    EXPECT_EQ(d.rows, img.rows);
    EXPECT_EQ(d.columns, img.columns);
  }

  // The state file: final states; the spool holds nothing more.
  EXPECT_EQ(st.Record("a.jpg").value("state", ""), "ENVIADO");
  EXPECT_EQ(st.Record("sub/b.bmp").value("state", ""), "ENVIADO");
  EXPECT_EQ(st.Record("c.dcm").value("state", ""), "ENVIADO");
  EXPECT_EQ(st.Record("roto.jpg").value("state", ""), "FALLIDO");
  EXPECT_TRUE(st.Record("sub/copia.jpg").is_null());
  EXPECT_EQ(st.SpoolFiles(), std::vector<std::string>{});

  // The log of today: the start line first, one line per event, "detenido"
  // last; the console showed the banner and then the same lines.
  EXPECT_TRUE(fs::exists(st.data() + "/bitacora/vestrano-" + Today() + ".log"));
  std::vector<std::string> log = Lines(st.Log());
  ASSERT_GE(log.size(), 10u);
  EXPECT_TRUE(IsLogLine(log.front(), StartLine(st, receiver.Address()))) << log.front();
  EXPECT_TRUE(IsLogLine(log.back(), "detenido")) << log.back();
  EXPECT_NE(st.Log().find(" CONVERTIDO a.jpg sop=" + sent["a.jpg"]["sop_uid"] + " \n"), std::string::npos);
  EXPECT_NE(st.Log().find(" DUPLICADO sub/copia.jpg sop=" + sent["a.jpg"]["sop_uid"] + " igual a a.jpg\n"),
            std::string::npos);
  std::vector<std::string> console = Lines(agent->Output());
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.front(), kStartBanner);
  EXPECT_EQ(std::vector<std::string>(console.begin() + 1, console.end()), log);
}

// A capture that crashed the toolkit's reader, and the agent with it, on
// every start, so that nothing after it was ever delivered: now the agent
// refuses it for good, lives on, and delivers the good capture beside it.
TEST(EndToEnd, ACaptureThatCrashesTheReaderIsRefusedAndTheNextOneDelivered) {
  Receiver receiver(support::FreePort());
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  auto agent = st.Start();
  ASSERT_TRUE(WaitFor([&] { return st.Log().find("vigilando") != std::string::npos; }, seconds(10)));

  const std::string good_src = st.root() + "/buena-original.dcm";
  support::WriteDICOM(good_src, support::kCT, "1.2.826.0.1.3680043.2.1143.7002.1");
  st.Drop("a-rota.dcm", support::HiddenNesting(support::Hidden::kSequenceDelimiter, 50'000));
  st.Drop("b-buena.dcm", ReadAll(good_src));
  ASSERT_TRUE(WaitFor([&] { return st.HasRow("a-rota.dcm", "FALLIDO") && st.HasRow("b-buena.dcm", "ENVIADO"); },
                      seconds(30)))
      << st.Log();
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(Interrupt(*agent), 0);

  std::vector<Row> refused = st.RowsOf("a-rota.dcm");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"].rfind("formato no soportado: DICOM ilegible: ", 0), 0u) << refused[0]["error"];
  EXPECT_EQ(st.Record("a-rota.dcm").value("state", ""), "FALLIDO");
  auto received = ReceivedBySOP(receiver);
  ASSERT_EQ(received.size(), 1u);
  ASSERT_TRUE(received.count("1.2.826.0.1.3680043.2.1143.7002.1"));
  EXPECT_EQ(support::CanonicalFile(received.begin()->second), support::CanonicalFile(good_src));
}

TEST(EndToEnd, TakesAFileOnlyOnceItHasStoppedGrowing) {
  Receiver receiver(support::FreePort());
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  auto agent = st.Start();
  ASSERT_TRUE(WaitFor([&] { return st.Log().find("vigilando") != std::string::npos; }, seconds(10)));

  // The console writes a large JPEG slowly: a piece every 250 ms for about 4 s,
  // so every pass (one a second) finds it grown.
  const std::string jpeg = MakeJPEG(800, 600, 5);
  const std::string path = st.watch() + "/lenta.jpg";
  const size_t pieces = 16;
  {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < pieces; ++i) {
      size_t from = jpeg.size() * i / pieces, to = jpeg.size() * (i + 1) / pieces;
      out.write(jpeg.data() + from, static_cast<std::streamsize>(to - from));
      out.flush();
      std::this_thread::sleep_for(milliseconds(250));
      ASSERT_TRUE(st.RowsOf("lenta.jpg").empty()) << "taken after piece " << i + 1 << "\n" << st.Log();
    }
  }
  ASSERT_TRUE(WaitFor([&] { return st.HasRow("lenta.jpg", "ENVIADO"); }, seconds(15))) << st.Log();
  EXPECT_EQ(Interrupt(*agent), 0);

  // Taken once, whole.
  std::vector<Row> rows = st.RowsOf("lenta.jpg");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["estado"], "CONVERTIDO");
  EXPECT_EQ(rows[0]["tamano"], std::to_string(jpeg.size()));
  EXPECT_EQ(rows[0]["sha256"], Sha256Hex(jpeg));
  EXPECT_EQ(st.Records().size(), 1u);
  EXPECT_EQ(receiver.Stores(), 1);
}

TEST(EndToEnd, RetriesWhileTheReceiverIsDownThenDelivers) {
  // The receiver's port is known but nobody listens on it yet.
  Receiver receiver(support::FreePort(), /*start=*/false);
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  auto agent = st.Start();
  st.Drop("espera.bmp", MakeBMP(32, 32, 9));

  ASSERT_TRUE(WaitFor([&] { return st.HasRow("espera.bmp", "REINTENTO"); }, seconds(15))) << st.Log();
  const auto failed_at = Clock::now();
  Row retry = st.RowsOf("espera.bmp")[1];
  EXPECT_EQ(retry["intentos"], "1");
  EXPECT_NE(retry["error"], "");
  // Still pending, next attempt one minute after the failed one.
  nlohmann::json rec = st.Record("espera.bmp");
  EXPECT_EQ(rec.value("state", ""), "PENDIENTE");
  EXPECT_EQ(rec.value("attempts", 0), 1);
  EXPECT_EQ(rec.value("lastError", ""), retry["error"]);
  double delay = UnixSeconds(rec.value("nextAttempt", "")) - UnixSeconds(retry["ts"]);
  EXPECT_GE(delay, 59.0) << rec.dump();
  EXPECT_LE(delay, 62.0) << rec.dump();
  EXPECT_EQ(st.SpoolFiles().size(), 1u);

  receiver.Start();
  ASSERT_TRUE(WaitFor([&] { return st.HasRow("espera.bmp", "ENVIADO"); }, seconds(90))) << st.Log();
  // Not before its time: the passes in between left it alone.
  EXPECT_GE(Clock::now() - failed_at, seconds(57));
  EXPECT_EQ(Interrupt(*agent), 0);

  std::vector<Row> rows = st.RowsOf("espera.bmp");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["estado"], "CONVERTIDO");
  EXPECT_EQ(rows[2]["estado"], "ENVIADO");
  EXPECT_EQ(rows[2]["intentos"], "2");
  EXPECT_EQ(rows[2]["error"], "");
  EXPECT_EQ(st.Record("espera.bmp").value("lastError", ""), "");
  EXPECT_EQ(receiver.Stores(), 1);
  EXPECT_EQ(st.SpoolFiles(), std::vector<std::string>{});
}

TEST(EndToEnd, RestartCarriesSpoolAndStateOver) {
  Receiver receiver(support::FreePort());
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  // More captures than one pass delivers (50 a pass), so that a stop in the
  // middle leaves some sent and some pending.
  const int n = 130;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("serie/" + std::to_string(1000 + i) + (i % 2 ? ".bmp" : ".jpg"));
    st.Drop(names.back(), i % 2 ? MakeBMP(24, 16, i) : MakeJPEG(24, 16, i));
  }
  auto agent = st.Start("primero");
  ASSERT_TRUE(WaitFor([&] { return st.Log().find(" ENVIADO ") != std::string::npos; }, seconds(30))) << st.Log();
  agent->Signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(20));
  agent->Signal(SIGINT);  // a second Ctrl+C is absorbed
  EXPECT_EQ(agent->Wait(seconds(30)), 0);
  EXPECT_TRUE(IsLogLine(Lines(st.Log()).back(), "detenido"));

  // What the stop left: every capture recorded, some sent, some pending with
  // their spool files.
  std::set<std::string> sent_before, pending_before;
  for (const auto& r : st.Records()) {
    std::string state = r.value("state", "");
    (state == "ENVIADO" ? sent_before : pending_before).insert(r.value("file", ""));
    if (state == "PENDIENTE") {
      EXPECT_TRUE(fs::exists(r.value("spoolFile", ""))) << r.dump();
    }
  }
  ASSERT_EQ(sent_before.size() + pending_before.size(), static_cast<size_t>(n)) << st.Log();
  ASSERT_FALSE(pending_before.empty()) << "the stop came after everything was sent";
  ASSERT_FALSE(sent_before.empty());
  EXPECT_EQ(st.SpoolFiles().size(), pending_before.size());
  // The receiver's log may trail its answers by a moment.
  WaitFor([&] { return receiver.Stores() >= static_cast<int>(sent_before.size()); }, seconds(5));
  EXPECT_EQ(receiver.Stores(), static_cast<int>(sent_before.size()));

  // A new capture while the agent is down, then the second run.
  const std::string late = st.Drop("tarde.dcm", [&] {
    support::WriteDICOM(st.root() + "/tarde.dcm", support::kMR, "1.2.826.0.1.3680043.2.1143.7002.1");
    return ReadAll(st.root() + "/tarde.dcm");
  }());
  agent = st.Start("segundo");
  names.push_back("tarde.dcm");
  ASSERT_TRUE(WaitFor([&] { return Delivered(st, names); }, seconds(30))) << st.Log();
  EXPECT_EQ(Interrupt(*agent), 0);

  // Each capture reached the receiver exactly once, and was converted and
  // delivered once; the files met again after the restart gave no row.
  WaitFor([&] { return receiver.Stores() >= n + 1; }, seconds(5));
  EXPECT_EQ(receiver.Stores(), n + 1);
  EXPECT_EQ(ReceivedBySOP(receiver).size(), static_cast<size_t>(n + 1));
  std::map<std::string, int> converted, delivered;
  for (auto& r : st.Manifest()) {
    if (r["estado"] == "CONVERTIDO" || r["estado"] == "DETECTADO") ++converted[r["archivo"]];
    if (r["estado"] == "ENVIADO") ++delivered[r["archivo"]];
    EXPECT_NE(r["estado"], "DUPLICADO");
    EXPECT_NE(r["estado"], "REINTENTO");
  }
  for (const auto& name : names) {
    EXPECT_EQ(converted[name], 1) << name;
    EXPECT_EQ(delivered[name], 1) << name;
  }
  for (const auto& r : st.Records()) {
    EXPECT_EQ(r.value("state", ""), "ENVIADO") << r.dump();
  }
  EXPECT_EQ(st.SpoolFiles(), std::vector<std::string>{});
}

TEST(EndToEnd, UnloadableConfigurationIsLoggedBesideIt) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no config.ini at all
    std::string line;                   // the expected message; a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "no arranca: no se pudo abrir {dir}/config.ini: "},
      {"section line", "[vestrano]\nestacion = S\n", "no arranca: config.ini línea 1: falta clave=valor"},
      {"invalid, other data folder", "datos = {root}/otros\ncarpeta = {root}/entrada\n",
       "no arranca: config.ini: faltan estacion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    auto fill = [&](std::string s) {
      for (auto [key, value] : {std::pair{"{dir}", st.dir()}, std::pair{"{root}", st.root()}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::strlen(key), value);
      }
      return s;
    };
    if (c.config) st.WriteConfig(fill(*c.config));
    auto agent = st.Start();
    EXPECT_EQ(agent->Wait(seconds(10)), 0);  // ends by itself, exit code 0

    std::string want = fill(c.line);
    std::vector<std::string> log = Lines(ReadAll(st.dir() + "/datos/bitacora/vestrano-" + Today() + ".log"));
    ASSERT_EQ(log.size(), 1u) << st.Log();
    if (want.ends_with(": ")) {
      EXPECT_TRUE(IsLogLine(log[0].substr(0, 20 + want.size()), want)) << log[0];
      EXPECT_GT(log[0].size(), 20 + want.size());
    } else {
      EXPECT_TRUE(IsLogLine(log[0], want)) << log[0];
    }
    EXPECT_FALSE(fs::exists(st.root() + "/otros"));
    EXPECT_EQ(Lines(agent->Output()), (std::vector<std::string>{kStartBanner, log[0]}));
  }
}

TEST(EndToEnd, WaitsForEnrollmentThenStarts) {
  Receiver receiver(support::FreePort());
  Station st;
  // Not enrolled: no receiver, no identity files.
  st.WriteConfig("estacion = SALA-E2E\ncarpeta = " + st.watch() +
                 "\nsondeo_segundos = 1\nlecturas_estables = 1\n");
  auto agent = st.Start();
  const std::string waiting = "en espera: falta dar de alta la estación: ejecuta 'tavro-vestrano.exe alta'";
  ASSERT_TRUE(WaitFor([&] { return !Lines(st.Log()).empty(); }, seconds(10))) << agent->Output();
  EXPECT_TRUE(IsLogLine(Lines(st.Log())[0], waiting)) << st.Log();
  const auto first_wait = Clock::now();

  // The enrollment arrives, as "alta" would leave it, with a capture waiting.
  st.InstallIdentity();
  st.WriteStandardConfig(receiver.Address());
  st.Drop("primera.jpg", MakeJPEG(64, 64, 3));

  ASSERT_TRUE(WaitFor([&] { return st.HasRow("primera.jpg", "ENVIADO"); }, seconds(90))) << st.Log();
  EXPECT_GE(Clock::now() - first_wait, seconds(55));  // picked up at the next reload, not before
  EXPECT_EQ(Interrupt(*agent), 0);
  std::vector<std::string> log = Lines(st.Log());
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.find("en espera") != std::string::npos; }),
            1);
  EXPECT_TRUE(IsLogLine(log[1], StartLine(st, receiver.Address()))) << log[1];
  EXPECT_TRUE(IsLogLine(log.back(), "detenido"));
  EXPECT_EQ(receiver.Stores(), 1);
}

TEST(EndToEnd, InterruptWhileWaitingForEnrollmentEndsQuietly) {
  // Ctrl+C and Ctrl+Break alike.
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Station st;
    st.WriteConfig("estacion = SALA-E2E\ncarpeta = " + st.watch() + "\nservidor = 127.0.0.1:9\n");
    auto agent = st.Start();
    ASSERT_TRUE(WaitFor([&] { return !st.Log().empty(); }, seconds(10))) << agent->Output();
    const auto asked = Clock::now();
    agent->Signal(sig);
    EXPECT_EQ(agent->Wait(seconds(20)), 0);
    EXPECT_LT(Clock::now() - asked, seconds(5));
    // Only the waiting line: the missing identity file is named, and no "detenido".
    std::vector<std::string> log = Lines(st.Log());
    ASSERT_EQ(log.size(), 1u) << st.Log();
    EXPECT_TRUE(IsLogLine(
        log[0], "en espera: falta dar de alta la estación (no está cliente.crt): ejecuta 'tavro-vestrano.exe alta'"))
        << log[0];
  }
}

TEST(EndToEnd, SecondAgentOnTheSameDataFolderIsRefused) {
  Receiver receiver(support::FreePort());
  Station first;
  first.InstallIdentity();
  first.WriteStandardConfig(receiver.Address());
  auto agent = first.Start();
  first.Drop("uno.jpg", MakeJPEG(48, 48, 11));
  ASSERT_TRUE(WaitFor([&] { return first.HasRow("uno.jpg", "ENVIADO"); }, seconds(20))) << first.Log();

  // Another copy of the program whose "datos" names the first one's data folder.
  Station second;
  second.InstallIdentity();
  second.WriteStandardConfig(receiver.Address(), "datos = " + first.data() + "\n");
  auto intruder = second.Start();
  EXPECT_EQ(intruder->Wait(seconds(10)), 0);
  const std::string refused = "no arranca: otro vestrano ya está usando la carpeta de datos " + first.data();
  std::vector<std::string> out = Lines(intruder->Output());
  ASSERT_EQ(out.size(), 2u) << intruder->Output();
  EXPECT_TRUE(IsLogLine(out[1], refused)) << out[1];
  EXPECT_NE(first.Log().find(refused + "\n"), std::string::npos);

  // The first keeps working, and its state holds both captures.
  first.Drop("dos.bmp", MakeBMP(40, 30, 12));
  ASSERT_TRUE(WaitFor([&] { return first.HasRow("dos.bmp", "ENVIADO"); }, seconds(20))) << first.Log();
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(Interrupt(*agent), 0);
  EXPECT_EQ(first.Records().size(), 2u);
  EXPECT_EQ(receiver.Stores(), 2);
  EXPECT_FALSE(fs::exists(second.dir() + "/datos"));
}

TEST(EndToEnd, DataFolderThatCannotBeLockedNamesTheCause) {
  // Not another agent: the lock file cannot be opened at all.
  Station st;
  st.InstallIdentity();
  st.WriteStandardConfig("127.0.0.1:9");
  fs::create_directories(st.data() + "/vestrano.lock");
  auto agent = st.Start();
  EXPECT_EQ(agent->Wait(seconds(10)), 0);
  std::vector<std::string> log = Lines(st.Log());
  ASSERT_EQ(log.size(), 1u) << st.Log();
  EXPECT_TRUE(IsLogLine(log[0], "no arranca: datos: open " + st.data() + "/vestrano.lock: Is a directory"))
      << log[0];
}

}  // namespace
}  // namespace vestrano::e2e
