// "instalar", "estado" and "desinstalar" run as an operator runs them: the
// built program copied into a download folder, "ProgramFiles" pointing at a
// temporary folder, the stand-in service manager's registry in a temporary
// folder; the receiver is storescp with TLS. Driving processes needs the
// POSIX calls.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tavro-vestrano/program_posix_test.h"
#include "internal/base/time.h"

namespace {

namespace fs = std::filesystem;
namespace ts = vestrano::testsupport;
using namespace std::chrono_literals;
using vestrano::cmd::programtest::Outcome;
using vestrano::cmd::programtest::RunOptions;
using ts::ReadAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBanner = "tavro-view - Vestrano de imagenes 0.2.1\n\n";
const std::string kQuestion = "\xC2\xBFInstalar y arrancar el vestrano? (S/N): ";
const std::string kListo =
    "\nListo: el servicio TavroVestrano quedo instalado y arranca solo con Windows.\n";
const std::string kRemoved =
    "Servicio desinstalado. Los datos y el manifiesto se conservan en la carpeta de instalacion.\n";

void writeFile(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(ts::WriteBytes(p, text)) << p;
}

// Waits up to limit for cond.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return ts::WaitFor(cond, limit, 50ms);
}

bool alive(int64_t pid) {
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A station as downloaded: the program and its config.ini in a folder of its
// own, beside a "Program Files" folder, a watched folder and a service registry.
class Station {
 public:
  explicit Station(const std::string& program = VESTRANO_PROGRAM) : copy_(program, "console-e2e", "descarga") {
    fs::create_directories(watch());
  }
  ~Station() { StopEverything(); }

  fs::path download() const { return copy_.dir(); }
  fs::path watch() const { return copy_.root() / "entrada"; }
  fs::path registry() const { return copy_.registry(); }
  // A blank in it, as on Windows: the service's command line is then quoted.
  fs::path programFiles() const { return copy_.root() / "Program Files"; }
  fs::path target() const { return programFiles() / "TavroVestrano"; }

  void Config(const std::string& extra) const {
    writeFile(download() / "config.ini",
              "estacion = Sala 1\ncarpeta = " + watch().string() +
                  "\nsondeo_segundos = 1\nlecturas_estables = 1\n" + extra);
  }
  void Identity(const std::string& cert, const std::string& key, const std::string& ca) const {
    fs::create_directories(download() / "certs");
    fs::copy_file(cert, download() / "certs/cliente.crt");
    fs::copy_file(key, download() / "certs/cliente.key");
    fs::copy_file(ca, download() / "certs/receptor-ca.crt");
  }

  std::string Plan(const std::string& server) const {
    return "Estacion:         Sala 1\nCarpeta vigilada: " + watch().string() +
           "\nReceptor:         " + server + " AE TAVRO_STORE\n\n";
  }

  // The program at exe with one word (none when empty), the given input and
  // the variables of env ("NAME=value") in place of the test's own.
  Outcome Run(const fs::path& exe, const std::string& word, const std::string& input,
              const std::vector<std::string>& env = {}) const {
    RunOptions o;
    o.input = input;
    o.env = {"ProgramFiles=" + programFiles().string(), "TAVRO_VESTRANO_RESTART_DELAY_MS=200"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    std::vector<std::string> args;
    if (!word.empty()) args.push_back(word);
    return copy_.Run(args, o, exe);
  }
  Outcome Download(const std::string& word, const std::string& input = "",
                   const std::vector<std::string>& env = {}) const {
    return Run(download() / "tavro-vestrano", word, input, env);
  }
  Outcome Installed(const std::string& word, const std::string& input = "") const {
    return Run(target() / "tavro-vestrano", word, input);
  }

  bool Registered() const { return fs::exists(registry() / "TavroVestrano.service"); }
  // The service process as its last status report names it, and that state.
  int64_t ServicePid(int* state = nullptr) const {
    std::string text = ReadAll(registry() / "TavroVestrano.status");
    int64_t pid = 0;
    int st = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("pid=")) pid = std::stoll(line.substr(4));
      if (line.starts_with("state=")) st = std::stoi(line.substr(6));
    }
    if (state != nullptr) *state = st;
    return pid;
  }
  bool Running() const {
    int state = 0;
    return alive(ServicePid(&state)) && state == 4;
  }

  // Whatever a failed test left running: the supervisor first, so that it
  // restarts nothing, then the service process.
  void StopEverything() const {
    std::string sup = ReadAll(registry() / "TavroVestrano.supervisor");
    if (!sup.empty() && std::stoll(sup) > 0) kill(static_cast<pid_t>(std::stoll(sup)), SIGKILL);
    int64_t pid = ServicePid();
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
  }

 private:
  vestrano::cmd::programtest::ProgramCopy copy_;
};

TEST(Instalar, StopsBeforeTheServiceWithTheStepsError) {
  enum Plan { kNone, kEnrolled, kPending };
  struct Case {
    std::string name, config, input;
    bool identity;
    Plan plan;              // what comes between the banner and what follows
    std::string want_rest;  // after the question (or the banner): exact, or its beginning when want_tail is set
    std::string want_tail;
    bool copied;  // the executable and config.ini reached the install folder
  };
  const std::string alta =
      "\nAlta de la estacion en tavro-view\n"
      "Genera el codigo en tavro-view > Configuraciones > Estaciones > Dar de alta estacion.\n"
      "Codigo de alta (XXXX-XXXX): ERROR: alta cancelada\n";
  const std::string insecure = "servidor = 127.0.0.1:11112\nsin_tls = si\n";
  const std::vector<Case> cases = {
      {"no config.ini", "", "s\n", false, kNone, "ERROR: ",
       "\nRevisa config.ini junto al ejecutable\n", false},
      {"answer no", insecure, "n\n", true, kEnrolled, "ERROR: instalación cancelada\n", "", false},
      {"end of input", insecure, "", true, kEnrolled, "ERROR: instalación cancelada\n", "", false},
      {"not enrolled, code left empty", "", "S\n\n", false, kPending, alta, "", false},
      {"without TLS the identity files are still copied", insecure, " si \n", false, kEnrolled,
       "ERROR: copiar certs/cliente.crt: ", "\n", true},
  };
  for (const Case& c : cases) {
    Station st;
    if (c.plan != kNone) st.Config(c.config);
    if (c.identity) writeFile(st.download() / "certs/cliente.crt", "x");
    std::string head = kBanner;
    if (c.plan == kEnrolled) head += st.Plan("127.0.0.1:11112") + kQuestion;
    if (c.plan == kPending) {
      head += "Estacion:         Sala 1\nCarpeta vigilada: " + st.watch().string() +
              "\nReceptor:         se asigna al dar de alta con el codigo de tavro-view\n\n" + kQuestion;
    }
    Outcome o = st.Download("instalar", c.input);
    EXPECT_EQ(o.code, 1) << c.name;
    if (c.want_tail.empty()) {
      EXPECT_EQ(o.out, head + c.want_rest) << c.name;
    } else {
      EXPECT_THAT(o.out, StartsWith(head + c.want_rest)) << c.name;
      EXPECT_THAT(o.out, ::testing::EndsWith(c.want_tail)) << c.name;
    }
    EXPECT_EQ(o.err, "") << c.name;
    EXPECT_EQ(fs::exists(st.target() / "tavro-vestrano"), c.copied) << c.name;
    EXPECT_EQ(fs::exists(st.target() / "config.ini"), c.copied) << c.name;
    EXPECT_FALSE(st.Registered()) << c.name;
  }
}

// A relative "carpeta" is watched inside the install folder, where the
// service's copy of config.ini lies: the plan shows and checks that folder.
TEST(Instalar, PlanShowsTheFolderTheInstalledServiceWatches) {
  struct Case {
    std::string name;
    bool in_download, in_target;  // where an "entrada" folder exists
    bool warned;
  } cases[] = {
      {"only beside the download", true, false, true},
      {"only in the install folder", false, true, false},
  };
  for (const Case& c : cases) {
    Station st;
    writeFile(st.download() / "config.ini",
              "estacion = Sala 1\ncarpeta = entrada\nservidor = 127.0.0.1:11112\nsin_tls = si\n");
    if (c.in_download) fs::create_directories(st.download() / "entrada");
    if (c.in_target) fs::create_directories(st.target() / "entrada");
    Outcome o = st.Download("instalar", "n\n");
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, kBanner + "Estacion:         Sala 1\nCarpeta vigilada: " +
                         (st.target() / "entrada").string() +
                         "\nReceptor:         127.0.0.1:11112 AE TAVRO_STORE\n" +
                         (c.warned ? "AVISO: la carpeta vigilada no existe todavia; el vestrano la esperara.\n"
                                   : "") +
                         "\n" + kQuestion + "ERROR: instalación cancelada\n")
        << c.name;
  }
}

// Installing again from the download folder over an installed service,
// running or stopped, changes nothing in the install folder and says so.
TEST(Instalar, AnExistingServiceStopsTheInstallerBeforeItCopies) {
  Station st;
  const std::string server = "127.0.0.1:" + std::to_string(ts::FreePort());  // nothing listens
  st.Config("servidor = " + server + "\nsin_tls = si\n");
  for (const char* f : {"certs/cliente.crt", "certs/cliente.key", "certs/receptor-ca.crt"}) {
    writeFile(st.download() / f, "x");
  }
  ASSERT_EQ(st.Download("instalar", "s\n").code, 0);
  ASSERT_TRUE(eventually([&] { return st.Running(); }, 10s));
  const std::string installed = ReadAll(st.target() / "config.ini");
  // The download folder's config.ini changes after the installation.
  st.Config("servidor = " + server + "\nsin_tls = si\nmodalidad = CR\n");

  struct Case {
    std::string name;
    bool stopped;
  } cases[] = {{"running", false}, {"stopped", true}};
  for (const Case& c : cases) {
    if (c.stopped) st.StopEverything();
    const int64_t pid = st.ServicePid();
    Outcome o = st.Download("instalar", "s\n");
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, kBanner + st.Plan(server) + kQuestion +
                         "ERROR: el servicio TavroVestrano ya existe; desinstálalo primero\n")
        << c.name;
    EXPECT_EQ(ReadAll(st.target() / "config.ini"), installed) << c.name;
    EXPECT_EQ(st.ServicePid(), pid) << c.name;
    EXPECT_TRUE(st.Registered()) << c.name;
  }
}

TEST(Instalar, FailedConnectionTestOnlyWarns) {
  Station st;
  const int port = ts::FreePort();  // refuses: nothing listens there
  const std::string server = "127.0.0.1:" + std::to_string(port);
  // "datos" elsewhere: the closing line still names the install folder's datos/manifiesto.
  st.Config("servidor = " + server + "\nsin_tls = si\ndatos = " + (st.download() / "otros").string() + "\n");
  for (const char* f : {"certs/cliente.crt", "certs/cliente.key", "certs/receptor-ca.crt"}) {
    writeFile(st.download() / f, "x");
  }
  Outcome o = st.Download("instalar", "s\n");
  EXPECT_EQ(o.code, 0) << o.out;
  const std::string head = kBanner + st.Plan(server) + kQuestion + "Archivos copiados a " +
                           st.target().string() + "\nAVISO: no se pudo conectar con el receptor: ";
  const std::string tail = "\n       El vestrano guardara lo pendiente y reintentara solo.\n" + kListo +
                           "Manifiesto diario: " + (st.target() / "datos/manifiesto").string() + "\n";
  EXPECT_THAT(o.out, StartsWith(head));
  EXPECT_THAT(o.out, ::testing::EndsWith(tail));
  EXPECT_GT(o.out.size(), head.size() + tail.size());
  EXPECT_TRUE(st.Registered());
  EXPECT_TRUE(eventually([&] { return st.Running(); }, 10s));

  o = st.Download("desinstalar");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, kRemoved);
  EXPECT_TRUE(eventually([&] { return !st.Registered(); }, 10s));
}

TEST(Instalar, ServiceLifeOnTheStandInManager) {
  const ts::Certs& c = ts::TestCerts();
  ts::Storescp rx({"+tls", c.server_key, c.server, "+cf", c.client});
  const std::string server = "127.0.0.1:" + std::to_string(rx.port());
  Station st;
  st.Config("servidor = " + server + "\n");
  st.Identity(c.client, c.client_key, c.ca);
  const std::string target = st.target().string();
  const std::string plan = kBanner + st.Plan(server) + kQuestion;

  // Install: files copied, the connection checked, the service created and started.
  Outcome o = st.Download("instalar", "s\n");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, plan + "Archivos copiados a " + target + "\nConexion con el receptor: OK\n" +
                       kListo + "Manifiesto diario: " + target + "/datos/manifiesto\n");
  for (const char* f : {"tavro-vestrano", "config.ini", "certs/cliente.crt", "certs/receptor-ca.crt"}) {
    EXPECT_EQ(ReadAll(st.target() / f), ReadAll(st.download() / f)) << f;
  }
  struct stat key{};
  ASSERT_EQ(stat((st.target() / "certs/cliente.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadAll(st.registry() / "TavroVestrano.service"),
              HasSubstr("command=\"" + target + "/tavro-vestrano\"\n"));
  ASSERT_TRUE(eventually([&] { return st.Running(); }, 10s));

  // The service delivers an image dropped into the watched folder.
  writeFile(st.watch() / "paciente/toma1.bmp", ts::MakeBMP(4, 2, 1));
  ASSERT_TRUE(eventually([&] { return rx.Files().size() == 1; }, 30s));
  const fs::path manifest =
      st.target() / "datos/manifiesto" / ("manifiesto-" + vestrano::base::Now().Date() + ".csv");
  ASSERT_TRUE(eventually([&] { return ReadAll(manifest).find(",ENVIADO,") != std::string::npos; }, 10s));

  // Status from the installed copy: the flag and today's rows, as in the file.
  std::string rows = ReadAll(manifest);
  rows.pop_back();
  const std::string status = "tavro-vestrano 0.2.1 \xC2\xB7 servicio instalado: true\n"
                             "Ultimos movimientos de hoy (" + manifest.string() + "):\n" + rows + "\n";
  o = st.Installed("estado");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, status);
  EXPECT_THAT(rows, HasSubstr(",CONVERTIDO,"));
  // No word: with the service installed, the status, then the closing pause.
  o = st.Installed("", "\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, status + "\nPresiona Enter para cerrar...");

  // A second installation from the install folder copies nothing, tests the
  // connection, then finds the service.
  const int64_t pid = st.ServicePid();
  o = st.Installed("instalar", "s\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, plan + "Archivos copiados a " + target + "\nConexion con el receptor: OK\n" +
                       "ERROR: el servicio TavroVestrano ya existe; desinstálalo primero\n");
  // From the download folder it finds the service before copying anything;
  // the running service is untouched.
  o = st.Download("instalar", "s\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, plan + "ERROR: el servicio TavroVestrano ya existe; desinstálalo primero\n");
  EXPECT_EQ(st.ServicePid(), pid);
  EXPECT_TRUE(st.Running());

  // A service process killed outright is started again by the recovery actions.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return st.ServicePid() != pid && st.Running(); }, 15s));
  EXPECT_FALSE(alive(pid));
  writeFile(st.watch() / "paciente/toma2.bmp", ts::MakeBMP(4, 2, 2));
  EXPECT_TRUE(eventually([&] { return rx.Files().size() == 2; }, 30s));

  // Uninstall stops and deletes the service; data and install folder stay.
  const int64_t restarted = st.ServicePid();
  o = st.Download("desinstalar");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, kRemoved);
  EXPECT_TRUE(eventually([&] { return !st.Registered() && !alive(restarted); }, 10s));
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_TRUE(fs::exists(st.target() / "tavro-vestrano"));

  o = st.Download("desinstalar");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "ERROR: el servicio TavroVestrano no está instalado\n");
  o = st.Installed("estado");
  EXPECT_THAT(o.out, StartsWith("tavro-vestrano 0.2.1 \xC2\xB7 servicio instalado: false\n"));
}

// What would stop the installed agent at its start stops the installer
// before the service exists, with the very words the agent would log; the
// files are copied by then.
TEST(Instalar, WhatWouldStopTheServiceStopsTheInstaller) {
  const ts::Certs& c = ts::TestCerts();
  const std::string nobody = "127.0.0.1:" + std::to_string(ts::FreePort());
  struct Case {
    std::string name, server, key;
    std::string want;  // the error's beginning
  };
  const std::vector<Case> cases = {
      {"port out of range", "127.0.0.1:70000", c.client_key, "servidor \"127.0.0.1:70000\": "},
      {"key of another certificate", nobody, c.server_key, "certificado de cliente: "},
  };
  for (const Case& k : cases) {
    Station st;
    st.Config("servidor = " + k.server + "\n");
    st.Identity(c.client, k.key, c.ca);
    Outcome o = st.Download("instalar", "s\n");
    EXPECT_EQ(o.code, 1) << k.name;
    const std::string head = kBanner + st.Plan(k.server) + kQuestion + "Archivos copiados a " +
                             st.target().string() + "\nERROR: " + k.want;
    ASSERT_THAT(o.out, StartsWith(head)) << k.name;
    EXPECT_FALSE(st.Registered()) << k.name;
    EXPECT_TRUE(fs::exists(st.target() / "config.ini")) << k.name;

    // The installed agent, started by hand, refuses to start with that error.
    const std::string err = o.out.substr(head.size() - k.want.size());
    Outcome agent = st.Installed("ejecutar");
    EXPECT_EQ(agent.code, 0) << k.name;
    EXPECT_THAT(agent.out, ::testing::EndsWith(" no arranca: " + err)) << k.name;
  }
}

// One agent per watched folder: while an agent runs from the download folder
// (waiting for its enrollment or watching), the installer refuses before it
// asks for a code or copies anything; and while the service watches the
// folder, a second agent started on it refuses to start.
TEST(Instalar, OneAgentPerWatchedFolder) {
  const std::string nobody = "127.0.0.1:" + std::to_string(ts::FreePort());
  const std::string refusal =
      "ERROR: el vestrano est\xC3\xA1 en ejecuci\xC3\xB3n en esta carpeta; detenlo antes de instalar\n";
  struct Case {
    std::string name, config, running;  // running: what the agent shows once it runs
    std::string plan;
  };
  const std::vector<Case> cases = {
      {"watching", "servidor = " + nobody + "\nsin_tls = si\n", "vigilando", "enrolled"},
      {"waiting for its enrollment", "", "en espera", "pending"},
  };
  for (const Case& k : cases) {
    Station st;
    st.Config(k.config);
    for (const char* f : {"certs/cliente.crt", "certs/cliente.key", "certs/receptor-ca.crt"}) {
      writeFile(st.download() / f, "x");
    }
    ts::TempDir logs("console-agent");
    auto agent = std::make_unique<ts::Process>(
        std::vector<std::string>{(st.download() / "tavro-vestrano").string(), "ejecutar"}, "",
        logs.Join("salida"), std::vector<std::string>{"TAVRO_VESTRANO_SERVICES=" + st.registry().string()});
    ASSERT_TRUE(eventually([&] { return agent->Output().find(k.running) != std::string::npos; }, 20s))
        << agent->Output();

    Outcome o = st.Download("instalar", "s\nabcd-1234\n");
    EXPECT_EQ(o.code, 1) << k.name;
    const std::string plan =
        k.plan == "enrolled"
            ? st.Plan(nobody)
            : "Estacion:         Sala 1\nCarpeta vigilada: " + st.watch().string() +
                  "\nReceptor:         se asigna al dar de alta con el codigo de tavro-view\n\n";
    EXPECT_EQ(o.out, kBanner + plan + kQuestion + refusal) << k.name;
    EXPECT_FALSE(fs::exists(st.target() / "tavro-vestrano")) << k.name;
    EXPECT_FALSE(st.Registered()) << k.name;

    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(20s), 0) << k.name;
    if (k.plan != "enrolled") continue;

    // Stopped, the installation goes through; the service now watches the folder.
    o = st.Download("instalar", "s\n");
    ASSERT_EQ(o.code, 0) << o.out;
    ASSERT_TRUE(eventually([&] { return st.Running(); }, 10s));
    Outcome second = st.Download("ejecutar");
    EXPECT_EQ(second.code, 0);
    EXPECT_THAT(second.out, StartsWith("Corriendo en primer plano. Ctrl+C para detener.\n"));
    EXPECT_THAT(second.out, ::testing::EndsWith(" no arranca: otro vestrano ya est\xC3\xA1 vigilando la carpeta " +
                                                st.watch().string() + "\n"));
    EXPECT_TRUE(st.Running());
    o = st.Download("desinstalar");
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(eventually([&] { return !st.Registered(); }, 10s));
  }
}

// A rewrite of config.ini cut short left its text only in config.ini.tmp:
// the installer reads it there, as the agent does, and puts it back.
TEST(Instalar, AConfigIniLeftOnlyInItsTwin) {
  Station st;
  const std::string server = "127.0.0.1:" + std::to_string(ts::FreePort());
  st.Config("servidor = " + server + "\nsin_tls = si\n");
  const std::string text = ReadAll(st.download() / "config.ini");
  fs::rename(st.download() / "config.ini", st.download() / "config.ini.tmp");
  for (const char* f : {"certs/cliente.crt", "certs/cliente.key", "certs/receptor-ca.crt"}) {
    writeFile(st.download() / f, "x");
  }
  Outcome o = st.Download("instalar", "s\n");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_THAT(o.out, StartsWith(kBanner + st.Plan(server) + kQuestion + "Archivos copiados a "));
  EXPECT_EQ(ReadAll(st.download() / "config.ini"), text);
  EXPECT_FALSE(fs::exists(st.download() / "config.ini.tmp"));
  EXPECT_EQ(ReadAll(st.target() / "config.ini"), text);
  EXPECT_TRUE(st.Registered());
  o = st.Download("desinstalar");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(eventually([&] { return !st.Registered(); }, 10s));
}

// The central service's enrollment endpoint, as far as the installer needs
// it: every POST gets the given answer, over HTTPS with the test certificate
// of 127.0.0.1 (python3's standard library).
class EnrollEndpoint {
 public:
  EnrollEndpoint(const std::string& cert, const std::string& key, const std::string& answer,
                 int status = 200) {
    static const char* kScript =
        "import http.server, ssl, sys\n"
        "answer = sys.argv[3].encode()\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_POST(self):\n"
        "        self.rfile.read(int(self.headers.get('Content-Length') or 0))\n"
        "        self.send_response(int(sys.argv[4]))\n"
        "        self.send_header('Content-Length', str(len(answer)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(answer)\n"
        "    def log_message(self, *a): pass\n"
        "srv = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
        "print(srv.server_address[1], flush=True)\n"
        "srv.serve_forever()\n";
    proc_ = std::make_unique<ts::Process>(
        std::vector<std::string>{"python3", "-c", kScript, cert, key, answer, std::to_string(status)}, "",
        log_.Join("salida"));
    // The first line it writes is its port.
    std::string out;
    ts::WaitFor([&] { return (out = proc_->Output()).find('\n') != std::string::npos || !proc_->Running(); },
                10s, 10ms);
    port_ = out.find('\n') == std::string::npos ? 0 : std::atoi(out.c_str());
  }
  int port() const { return port_; }

 private:
  ts::TempDir log_{"enroll-endpoint"};
  std::unique_ptr<ts::Process> proc_;
  int port_ = 0;
};

// A station that is not enrolled yet: the installer runs the enrollment
// dialogue, copies the new identity with the program, then finds the
// receiver that the answer named at the first of its eight checks.
TEST(Instalar, EnrollsThenCopiesChecksAndStartsTheService) {
#ifndef VESTRANO_TEST_PROGRAM
  GTEST_SKIP() << "needs the test build of the program (VESTRANO_TEST_PROGRAM)";
#else
  const ts::Certs& c = ts::TestCerts();
  // The station's certificate is made during the test: the receiver takes any.
  ts::Storescp rx({"+tls", c.server_key, c.server, "-ic"});
  std::string ca_json;
  for (char ch : ReadAll(c.ca)) ca_json += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  EnrollEndpoint tavro(c.server, c.server_key,
                       "{\"stationId\":\"st-7\",\"name\":\"Sala 1\",\"callingAe\":\"VESTRANO_01\","
                       "\"receiver\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(rx.port()) +
                           ",\"calledAe\":\"ANY-SCP\"},\"receiverCaPem\":\"" + ca_json + "\"}");
  ASSERT_GT(tavro.port(), 0);

  Station st(VESTRANO_TEST_PROGRAM);
  st.Config("tavro = https://127.0.0.1:" + std::to_string(tavro.port()) + "\n");
  const std::string target = st.target().string();
  const std::string server = "127.0.0.1:" + std::to_string(rx.port());
  const auto started = std::chrono::steady_clock::now();
  Outcome o = st.Download("instalar", "s\nabcd-1234\n",
                          {"VESTRANO_TEST_ENROLL_CA=" + c.ca, "HTTPS_PROXY=", "https_proxy=",
                           "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out,
            kBanner + "Estacion:         Sala 1\nCarpeta vigilada: " + st.watch().string() +
                "\nReceptor:         se asigna al dar de alta con el codigo de tavro-view\n\n" +
                kQuestion + "\nAlta de la estacion en tavro-view\n"
                "Genera el codigo en tavro-view > Configuraciones > Estaciones > Dar de alta estacion.\n"
                "Codigo de alta (XXXX-XXXX): "
                "Alta lista: estacion \"Sala 1\", envia a " + server + " (AE ANY-SCP).\n"
                "Archivos copiados a " + target + "\n"
                "Probando la conexion; el receptor puede tardar hasta un minuto en reconocer el alta...\n"
                "Conexion con el receptor: OK\n" +
                kListo + "Manifiesto diario: " + target + "/datos/manifiesto\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // no wait between checks

  // The enrolled config.ini and the new identity went to the install folder.
  const std::string installed = ReadAll(st.target() / "config.ini");
  EXPECT_EQ(installed, ReadAll(st.download() / "config.ini"));
  EXPECT_THAT(installed, HasSubstr("\nservidor = " + server + "\n"));
  EXPECT_EQ(ReadAll(st.target() / "certs/receptor-ca.crt"), ReadAll(c.ca));
  for (const char* f : {"certs/cliente.crt", "certs/cliente.key"}) {
    EXPECT_EQ(ReadAll(st.target() / f), ReadAll(st.download() / f)) << f;
  }
  struct stat key{};
  ASSERT_EQ(stat((st.target() / "certs/cliente.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_TRUE(st.Registered());
  EXPECT_TRUE(eventually([&] { return st.Running(); }, 10s));

  o = st.Download("desinstalar");
  EXPECT_EQ(o.out, kRemoved);
  EXPECT_TRUE(eventually([&] { return !st.Registered(); }, 10s));
#endif
}

// A refusal whose message holds terminal controls (clear the screen, go
// home, a new line and a fake success) reaches the screen escaped, in the
// dialogue's lines and in the error line, through "alta" and the installer.
TEST(Instalar, TheServersWordsReachTheScreenEscaped) {
#ifndef VESTRANO_TEST_PROGRAM
  GTEST_SKIP() << "needs the test build of the program (VESTRANO_TEST_PROGRAM)";
#else
  const ts::Certs& c = ts::TestCerts();
  EnrollEndpoint tavro(c.server, c.server_key,
                       "{\"message\":\"\\u001b[2J\\u001b[H\\r\\nAlta lista: estacion \\\"Sala 1\\\"\"}", 400);
  ASSERT_GT(tavro.port(), 0);
  const std::string refusal =
      "tavro-view rechazó el certificado o los datos: \\x1b[2J\\x1b[H\\x0d\\x0aAlta lista: estacion \"Sala 1\"";
  const std::string prompts =
      "Alta de la estacion en tavro-view\n"
      "Genera el codigo en tavro-view > Configuraciones > Estaciones > Dar de alta estacion.\n" +
      std::string("Codigo de alta (XXXX-XXXX): ") + "   " + refusal + "\n" +
      "Codigo de alta (XXXX-XXXX): " + "   " + refusal + "\n" +
      "Codigo de alta (XXXX-XXXX): " + "   " + refusal + "\nERROR: " + refusal + "\n";
  struct Case {
    std::string word, input;
    bool installer;
  } cases[] = {{"alta", "a\nb\nc\n", false}, {"instalar", "s\na\nb\nc\n", true}};
  for (const Case& k : cases) {
    Station st(VESTRANO_TEST_PROGRAM);
    st.Config("tavro = https://127.0.0.1:" + std::to_string(tavro.port()) + "\n");
    Outcome o = st.Download(k.word, k.input,
                            {"VESTRANO_TEST_ENROLL_CA=" + c.ca, "HTTPS_PROXY=", "https_proxy=",
                             "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
    EXPECT_EQ(o.code, 1) << k.word;
    std::string want = prompts;
    if (k.installer) {
      want = kBanner + "Estacion:         Sala 1\nCarpeta vigilada: " + st.watch().string() +
             "\nReceptor:         se asigna al dar de alta con el codigo de tavro-view\n\n" + kQuestion +
             "\n" + prompts;
    }
    EXPECT_EQ(o.out, want) << k.word;
  }
#endif
}

}  // namespace
