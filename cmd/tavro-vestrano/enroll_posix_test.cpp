// The "alta" dialogue: its pure pieces called directly, and the built program
// run as an operator runs it, against the stand-in enrollment endpoint on
// 127.0.0.1. Driving a child process needs the POSIX process calls.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/tavro-vestrano/enroll.h"
#include "cmd/tavro-vestrano/program_posix_test.h"
#include "internal/config/config.h"
#include "internal/enroll/enroll.h"
#include "tests/support/enroll_stub.h"
#include "internal/sys/sys.h"

namespace {

namespace fs = std::filesystem;
using vestrano::config::KeyValue;
using vestrano::testsupport::StubServer;
using ::testing::HasSubstr;

const std::string kIntro =
    "Alta de la estacion en tavro-view\n"
    "Genera el codigo en tavro-view > Configuraciones > Estaciones > Dar de alta estacion.\n";
const std::string kPrompt = "Codigo de alta (XXXX-XXXX): ";
const std::string kGone = "código inválido o vencido: genera otro en tavro-view › Estaciones";

TEST(EnrolledValues, SixKeysWithPathsRelativeInsideTheConfigFolder) {
  vestrano::enroll::Response resp;
  resp.CallingAE = "VESTRANO_01";
  resp.Receiver = {"fd00::5", 104, "TAVRO_STORE"};
  vestrano::config::Config cfg;
  cfg.CertFile = "/st/app/certs/cliente.crt";
  cfg.KeyFile = "/st/app/sub/dir/cliente.key";
  cfg.CAFile = "/st/otra/receptor-ca.crt";
  auto rows = vestrano::cmd::enrolledValues("/st/app/config.ini", cfg, resp);
  std::vector<std::pair<std::string, std::string>> got;
  for (const KeyValue& kv : rows) got.emplace_back(kv.Key, kv.Value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"servidor", "[fd00::5]:104"},
                     {"ae_destino", "TAVRO_STORE"},
                     {"ae_origen", "VESTRANO_01"},
                     {"certificado", "certs/cliente.crt"},
                     {"llave", "sub/dir/cliente.key"},
                     {"ca", "/st/otra/receptor-ca.crt"},
                 }));

  // Relative paths stay relative; one above the folder, or a relative path
  // beside an absolute configuration path, is written as loaded.
  cfg.CertFile = "certs/c.crt";
  cfg.KeyFile = "../k.key";
  cfg.CAFile = "/st/app/ca.crt";
  rows = vestrano::cmd::enrolledValues("config.ini", cfg, resp);
  EXPECT_EQ(rows[3].Value, "certs/c.crt");
  EXPECT_EQ(rows[4].Value, "../k.key");
  EXPECT_EQ(rows[5].Value, "/st/app/ca.crt");
}

TEST(StationName, IsTheStationAndTheHostName) {
  vestrano::config::Config cfg;
  cfg.SourceID = "Sala 1";
  auto host = vestrano::sys::HostName();
  const std::string want = host && !host->empty() ? *host : "PC";
  EXPECT_EQ(vestrano::cmd::hostname(), want);
  EXPECT_EQ(vestrano::cmd::stationName(cfg), "Sala 1 (" + want + ")");
}

// ---- the program, run as an operator runs it ----

using vestrano::cmd::programtest::Outcome;
using vestrano::testsupport::ReadAll;

// A copy of a program in a folder of its own, with the config.ini the test writes.
class Station : public vestrano::cmd::programtest::ProgramCopy {
 public:
  explicit Station(const std::string& program) : ProgramCopy(program, "enroll-test") {}
  fs::path cfg() const { return dir() / "config.ini"; }
  void WriteConfig(const std::string& text) const { vestrano::testsupport::WriteBytes(cfg(), text); }
  Outcome Alta(const std::string& input, const std::vector<std::string>& env = {}) const {
    return Run({"alta"}, input, env);
  }
};

std::string baseConfig(const std::string& tavro) {
  return "# estación de prueba\r\nestacion = Sala 1\r\ncarpeta = entrada\r\ntavro = " + tavro + "\r\n";
}

std::string sixKeys() {
  return "servidor = 10.0.0.7:11112\r\nae_destino = TAVRO_STORE\r\nae_origen = VESTRANO_01\r\n"
         "certificado = certs/cliente.crt\r\nllave = certs/cliente.key\r\n"
         "ca = certs/receptor-ca.crt\r\n";
}

class AltaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StubServer::Get(); }
  void SetUp() override {
#ifdef VESTRANO_TEST_PROGRAM
    stub().ClearLog();
#else
    GTEST_SKIP() << "needs the test build of the program (VESTRANO_TEST_PROGRAM)";
#endif
  }
  static StubServer& stub() { return StubServer::Get(); }
  // The test build of the program trusts the stub's CA through this variable.
  static std::vector<std::string> trustStub() {
    return {"VESTRANO_TEST_ENROLL_CA=" + stub().File("ca.crt")};
  }
  static std::string program() {
#ifdef VESTRANO_TEST_PROGRAM
    return VESTRANO_TEST_PROGRAM;
#else
    return VESTRANO_PROGRAM;
#endif
  }
};

TEST_F(AltaTest, EnrollsTheStationAndThenSaysSo) {
  Station st(program());
  st.WriteConfig(baseConfig(stub().URL("ok")));
  Outcome o = st.Alta("  abcd-1234\n", trustStub());
  EXPECT_EQ(o.out, kIntro + kPrompt +
                       "Alta lista: estacion \"Sala 1\", envia a 10.0.0.7:11112 (AE TAVRO_STORE).\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.code, 0);

  // config.ini: its own lines kept, the six keys appended with its CR LF.
  EXPECT_EQ(ReadAll(st.cfg()), baseConfig(stub().URL("ok")) + sixKeys());
  auto cfg = vestrano::config::Load(st.cfg().string());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_TRUE(cfg->ReadyToSend().ok()) << cfg->ReadyToSend().text();

  // The identity: key private, certificate as sent, CA as received.
  const fs::path certs = st.dir() / "certs";
  struct stat key_st = {};
  ASSERT_EQ(stat((certs / "cliente.key").c_str(), &key_st), 0);
  EXPECT_EQ(key_st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadAll(certs / "cliente.key"), ::testing::StartsWith("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(ReadAll(certs / "receptor-ca.crt"),
            "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n");
  auto reqs = stub().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto sent = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(sent["code"], "ABCD1234");
  EXPECT_EQ(sent["certificatePem"], ReadAll(certs / "cliente.crt"));
  EXPECT_EQ(sent["hostname"], vestrano::cmd::hostname());
  EXPECT_EQ(sent["version"], "0.2.1");
  EXPECT_EQ(o.out.find("PRIVATE"), std::string::npos);

  // Once enrolled, "alta" only says so.
  Outcome again = st.Alta("abcd-1234\n", trustStub());
  EXPECT_EQ(again.out, "Esta estacion ya esta dada de alta (servidor 10.0.0.7:11112).\n");
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(stub().Requests().size(), 1u);
}

TEST_F(AltaTest, RefusedCodesAreAskedForAgainUpToThreeTimes) {
  struct Case {
    std::string what, scenario, input, out, error;
    size_t requests;
  };
  const std::string ok_line =
      "Alta lista: estacion \"Sala 1\", envia a 10.0.0.7:11112 (AE TAVRO_STORE).\n";
  const std::vector<Case> cases = {
      {"second code accepted", "bycode", "malo\ngood\n",
       kIntro + kPrompt + "   " + kGone + "\n" + kPrompt + ok_line, "", 2},
      {"three refusals", "s410", "a\nb\nc\nd\n",
       kIntro + kPrompt + "   " + kGone + "\n" + kPrompt + "   " + kGone + "\n" + kPrompt + "   " +
           kGone + "\nERROR: " + kGone + "\n",
       kGone, 3},
      {"answers the station cannot use", "hostlf", "a\nb\nc\n",
       kIntro + (kPrompt + "   tavro-view respondió sin los datos del receptor: host inválido\n") +
           (kPrompt + "   tavro-view respondió sin los datos del receptor: host inválido\n") +
           (kPrompt + "   tavro-view respondió sin los datos del receptor: host inválido\n") +
           "ERROR: tavro-view respondió sin los datos del receptor: host inválido\n",
       "tavro-view respondió sin los datos del receptor: host inválido", 3},
      {"empty answer", "s410", "\n", kIntro + kPrompt + "ERROR: alta cancelada\n", "", 0},
      {"blanks only", "s410", " \t \r\n", kIntro + kPrompt + "ERROR: alta cancelada\n", "", 0},
      {"end of input", "s410", "", kIntro + kPrompt + "ERROR: alta cancelada\n", "", 0},
      {"cancel at the second prompt", "s410", "a\n\n",
       kIntro + kPrompt + "   " + kGone + "\n" + kPrompt + "ERROR: alta cancelada\n", "", 1},
      {"end of input at the third prompt", "s410", "a\nb",
       kIntro + kPrompt + "   " + kGone + "\n" + kPrompt + "   " + kGone + "\n" + kPrompt +
           "ERROR: alta cancelada\n",
       "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stub().ClearLog();
    Station st(program());
    const std::string config = baseConfig(stub().URL(c.scenario));
    st.WriteConfig(config);
    Outcome o = st.Alta(c.input, trustStub());
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(stub().Requests().size(), c.requests);
    const bool enrolled = c.error.empty() && c.out.ends_with(ok_line);
    EXPECT_EQ(o.code, enrolled ? 0 : 1);
    if (!enrolled) {
      // Nothing written.
      EXPECT_EQ(ReadAll(st.cfg()), config);
      EXPECT_FALSE(fs::exists(st.dir() / "certs"));
    }
  }
}

TEST_F(AltaTest, TheClosingLineAndServidorFollowTheAnswer) {
  struct Case {
    std::string scenario, line, servidor;
  };
  const std::vector<Case> cases = {
      {"ok201noname", "Alta lista: estacion \"\", envia a 10.0.0.7:11112 (AE TAVRO_STORE).\n",
       "servidor = 10.0.0.7:11112\r\n"},
      {"ipv6", "Alta lista: estacion \"Sala 1\", envia a [fd00::5]:104 (AE TAVRO_STORE).\n",
       "servidor = [fd00::5]:104\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Station st(program());
    st.WriteConfig(baseConfig(stub().URL(c.scenario)));
    Outcome o = st.Alta("abcd-1234\n", trustStub());
    EXPECT_EQ(o.out, kIntro + kPrompt + c.line);
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(ReadAll(st.cfg()), HasSubstr(c.servidor));
  }
}

TEST_F(AltaTest, ACodeOfDashesIsSentEmpty) {
  Station st(program());
  st.WriteConfig(baseConfig(stub().URL("s410")));
  Outcome o = st.Alta("- - -\n\n", trustStub());
  EXPECT_EQ(o.out, kIntro + kPrompt + "   " + kGone + "\n" + kPrompt + "ERROR: alta cancelada\n");
  auto reqs = stub().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0]["body"].get<std::string>())["code"], "");
}

TEST_F(AltaTest, ReachesTheServiceThroughTheProxyOfTheEnvironment) {
  // tavro.test resolves nowhere: only the proxy reaches it.
  Station st(program());
  const std::string url = stub().URL("ok", "tavro.test");
  st.WriteConfig(baseConfig(url));
  std::vector<std::string> env = trustStub();
  env.push_back("HTTPS_PROXY=");
  env.push_back("https_proxy=http://127.0.0.1:" + std::to_string(stub().proxy_port()));
  env.push_back("NO_PROXY=");
  env.push_back("no_proxy=127.0.0.1");
  Outcome o = st.Alta("abcd1234\n", env);
  EXPECT_EQ(o.code, 0) << o.out;
  auto reqs = stub().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "CONNECT");

  // With the host in no_proxy, it is reached directly, and so not at all.
  stub().ClearLog();
  Station direct(program());
  direct.WriteConfig(baseConfig(url));
  env.back() = "no_proxy=tavro.test";
  Outcome d = direct.Alta("a\nb\nc\n", env);
  EXPECT_EQ(d.code, 1);
  EXPECT_THAT(d.out, HasSubstr("ERROR: no se pudo conectar con tavro-view: "));
  EXPECT_TRUE(stub().Requests().empty());
}

// A station that could not keep the answer is told so before the code is
// asked for: nothing is sent and nothing is written.
TEST_F(AltaTest, NothingIsSentForAStationThatCannotKeepTheAnswer) {
  struct Case {
    std::string name;
    std::string extra;                  // appended to config.ini
    std::function<void(const fs::path&)> setup;  // in the station's folder
    std::string want;                   // the error, $D for the folder
  };
  const std::vector<Case> cases = {
      {"certs is a file", "",
       [](const fs::path& d) { vestrano::testsupport::WriteBytes(d / "certs", "x"); },
       "mkdir $D/certs: Not a directory"},
      {"a folder where the key goes", "",
       [](const fs::path& d) { fs::create_directories(d / "certs/cliente.key"); },
       "guardar cliente.key: open $D/certs/cliente.key: Is a directory"},
      // Loads (65,535 bytes before its LF), but the rewrite ends every line
      // with the file's CR LF.
      {"a line the rewrite would make too long", "# " + std::string(65533, 'x') + "\n",
       [](const fs::path&) {}, "no se reescribe config.ini: la línea 5 tendría más de 65535 bytes"},
      {"a folder where the rewrite writes",
       "", [](const fs::path& d) { fs::create_directories(d / "config.ini.tmp/x"); },
       "open $D/config.ini.tmp: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub().ClearLog();
    Station st(program());
    const std::string config = baseConfig(stub().URL("ok")) + c.extra;
    st.WriteConfig(config);
    c.setup(st.dir());
    Outcome o = st.Alta("abcd-1234\n", trustStub());
    std::string want = c.want;
    if (size_t at = want.find("$D"); at != std::string::npos) want.replace(at, 2, st.dir().string());
    EXPECT_EQ(o.out, "ERROR: " + want + "\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(stub().Requests().empty());
    EXPECT_EQ(ReadAll(st.cfg()), config);
    EXPECT_FALSE(fs::exists(st.dir() / "certs/cliente.crt"));
  }
}

// A failure once tavro-view has taken the code (here the disk refuses the
// key file's bytes) says that the code is spent.
TEST_F(AltaTest, AFailureAfterTheCodeWasTakenSaysItIsSpent) {
  Station st(program());
  const std::string config = baseConfig(stub().URL("ok"));
  st.WriteConfig(config);
  vestrano::testsupport::RunOptions o;
  o.input = "abcd-1234\n";
  o.env = trustStub();
  // No file may grow past 0 bytes, and the signal of that is ignored: every
  // write fails with EFBIG, while making and opening files still works.
  Outcome out = vestrano::testsupport::Run(
      {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" alta", st.exe().string()}, o);
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.out, ::testing::StartsWith(kIntro + kPrompt + "ERROR: guardar cliente.key: "));
  EXPECT_THAT(out.out, ::testing::EndsWith(
                           ": File too large\n"
                           "El codigo de alta ya se uso: genera uno nuevo en tavro-view y repite el alta\n"));
  EXPECT_EQ(stub().Requests().size(), 1u);
  EXPECT_EQ(ReadAll(st.cfg()), config);
}

// A rewrite of config.ini cut short left its text only in config.ini.tmp,
// which the agent reads in its place: "alta" reads it too, and writes
// config.ini back with the answer.
TEST_F(AltaTest, AConfigIniLeftOnlyInItsTwinIsEnrolled) {
  Station st(program());
  const std::string config = baseConfig(stub().URL("ok"));
  vestrano::testsupport::WriteBytes(st.dir() / "config.ini.tmp", config);
  Outcome o = st.Alta("abcd-1234\n", trustStub());
  EXPECT_EQ(o.out, kIntro + kPrompt +
                       "Alta lista: estacion \"Sala 1\", envia a 10.0.0.7:11112 (AE TAVRO_STORE).\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(ReadAll(st.cfg()), config + sixKeys());
  EXPECT_FALSE(fs::exists(st.dir() / "config.ini.tmp"));
}

TEST(Alta, ATwinThatDoesNotLoadNamesItsOwnFault) {
  Station st(VESTRANO_PROGRAM);
  // Saved in a legacy code page: "imágenes" in Latin-1.
  vestrano::testsupport::WriteBytes(st.dir() / "config.ini.tmp",
                                    "estacion = Sala 1\ncarpeta = C:\\im\xe1genes\n");
  Outcome o = st.Alta("abcd\n");
  EXPECT_EQ(o.out, "ERROR: no se pudo abrir " + st.cfg().string() +
                       ": No such file or directory; la copia " + st.cfg().string() +
                       ".tmp no carga: config.ini l\xC3\xADnea 2: no es UTF-8 (gu\xC3\xA1rdalo como UTF-8)\n");
  EXPECT_EQ(o.code, 1);
}

TEST(Alta, AlreadyEnrolledOrCancelledNeedsNoNetwork) {
  Station st(VESTRANO_PROGRAM);
  // Enrolled without TLS: no identity file needed.
  st.WriteConfig("estacion = Sala 1\ncarpeta = entrada\nservidor = pacs:104\nsin_tls = si\n");
  Outcome o = st.Alta("abcd\n");
  EXPECT_EQ(o.out, "Esta estacion ya esta dada de alta (servidor pacs:104).\n");
  EXPECT_EQ(o.code, 0);

  // With a receiver but no identity files, the dialogue starts.
  st.WriteConfig("estacion = Sala 1\ncarpeta = entrada\nservidor = pacs:104\n");
  o = st.Alta("\n");
  EXPECT_EQ(o.out, kIntro + kPrompt + "ERROR: alta cancelada\n");
  EXPECT_EQ(o.code, 1);

  // A configuration that does not load ends the dialogue before anything.
  st.WriteConfig("estacion = Sala 1\n");
  o = st.Alta("abcd\n");
  EXPECT_EQ(o.out, "ERROR: config.ini: faltan carpeta\n");
  EXPECT_EQ(o.code, 1);
}

TEST(Alta, TheShippedProgramTrustsOnlyItsBuiltInRoots) {
  // The test hook is not in the program as built for the stations: pointed at
  // the stub's CA, it still refuses the stub's certificate.
  StubServer& stub = StubServer::Get();
  stub.ClearLog();
  Station st(VESTRANO_PROGRAM);
  st.WriteConfig(baseConfig(stub.URL("ok")));
  Outcome o = st.Alta("a\nb\nc\n", {"VESTRANO_TEST_ENROLL_CA=" + stub.File("ca.crt")});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("\nERROR: no se pudo conectar con tavro-view: "));
  EXPECT_FALSE(fs::exists(st.dir() / "certs"));
  EXPECT_TRUE(stub.Requests().empty());
}

}  // namespace
