// "instalar", "estado" and "desinstalar" run as an operator runs them: the
// built program copied into a download folder, "ProgramFiles" pointing at a
// temporary folder, the stand-in service manager's registry in a temporary
// folder. The whole life of a service against storescp with TLS needs the
// sender's test kit (VESTRANO_SEND_KIT). Driving processes needs the POSIX calls.
#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/time.h"

#ifdef VESTRANO_SEND_KIT
#include "internal/send/kit_test.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBanner = "tavro-view - Vestrano de imagenes 0.2.1\n\n";
const std::string kQuestion = "\xC2\xBFInstalar y arrancar el vestrano? (S/N): ";
const std::string kListo =
    "\nListo: el servicio TavroVestrano quedo instalado y arranca solo con Windows.\n";
const std::string kRemoved =
    "Servicio desinstalado. Los datos y el manifiesto se conservan en la carpeta de instalacion.\n";

struct Outcome {
  std::string out, err;
  int code = -1;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Waits up to limit for cond.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool alive(int64_t pid) {
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A station as downloaded: the program and its config.ini in a folder of its
// own, beside a "Program Files" folder, a watched folder and a service registry.
class Station {
 public:
  explicit Station(const std::string& program = VESTRANO_PROGRAM) {
    signal(SIGPIPE, SIG_IGN);
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("console-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(download());
    fs::create_directories(watch());
    fs::copy_file(program, download() / "tavro-vestrano");
  }
  ~Station() {
    StopEverything();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path download() const { return root_ / "descarga"; }
  fs::path watch() const { return root_ / "entrada"; }
  fs::path registry() const { return root_ / "servicios"; }
  // A blank in it, as on Windows: the service's command line is then quoted.
  fs::path programFiles() const { return root_ / "Program Files"; }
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
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
      ADD_FAILURE() << "pipe";
      return {};
    }
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      bool replaced = v.starts_with("TAVRO_VESTRANO_") || v.starts_with("ProgramFiles=");
      for (const std::string& e : env) replaced = replaced || v.starts_with(e.substr(0, e.find('=') + 1));
      if (!replaced) vars.emplace_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    vars.push_back("ProgramFiles=" + programFiles().string());
    vars.push_back("TAVRO_VESTRANO_SERVICES=" + registry().string());
    vars.push_back("TAVRO_VESTRANO_RESTART_DELAY_MS=200");
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string w = word;
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    if (!w.empty()) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);

    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&o.out, &o.err};
    int open = 2;
    char buf[4096];
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          texts[i]->append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (open > 0) {
      ADD_FAILURE() << "the program did not end; output so far: " << o.out;
      kill(pid, SIGKILL);
      for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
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
    std::string text = readFile(registry() / "TavroVestrano.status");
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
    std::string sup = readFile(registry() / "TavroVestrano.supervisor");
    if (!sup.empty() && std::stoll(sup) > 0) kill(static_cast<pid_t>(std::stoll(sup)), SIGKILL);
    int64_t pid = ServicePid();
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
  }

 private:
  fs::path root_;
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

TEST(Instalar, FailedConnectionTestOnlyWarns) {
  Station st;
  int port;
  {  // a port that refuses: bound, then released
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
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

#ifdef VESTRANO_SEND_KIT

namespace kit = vestrano::send::testkit;

// A small 24-bit BMP whose pixels depend on seed, so each one is new content.
std::string bmp(uint8_t seed) {
  const int w = 4, h = 2, stride = 12;
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string b = "BM";
  le(b, 54 + stride * h, 4);
  le(b, 0, 4);
  le(b, 54, 4);
  le(b, 40, 4);
  le(b, w, 4);
  le(b, h, 4);
  le(b, 1, 2);
  le(b, 24, 2);
  for (int i = 0; i < 6; ++i) le(b, 0, 4);
  for (int i = 0; i < stride * h; ++i) b += static_cast<char>(seed + i * 7);
  return b;
}

TEST(Instalar, ServiceLifeOnTheStandInManager) {
  const kit::Certs& c = kit::TestCerts();
  kit::Storescp rx({"+tls", c.server_key, c.server, "+cf", c.client});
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
    EXPECT_EQ(readFile(st.target() / f), readFile(st.download() / f)) << f;
  }
  struct stat key{};
  ASSERT_EQ(stat((st.target() / "certs/cliente.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_THAT(readFile(st.registry() / "TavroVestrano.service"),
              HasSubstr("command=\"" + target + "/tavro-vestrano\"\n"));
  ASSERT_TRUE(eventually([&] { return st.Running(); }, 10s));

  // The service delivers an image dropped into the watched folder.
  writeFile(st.watch() / "paciente/toma1.bmp", bmp(1));
  ASSERT_TRUE(eventually([&] { return rx.Files().size() == 1; }, 30s));
  const fs::path manifest =
      st.target() / "datos/manifiesto" / ("manifiesto-" + vestrano::base::Now().Date() + ".csv");
  ASSERT_TRUE(eventually([&] { return readFile(manifest).find(",ENVIADO,") != std::string::npos; }, 10s));

  // Status from the installed copy: the flag and today's rows, as in the file.
  std::string rows = readFile(manifest);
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
  // From the download folder it fails as well (the running executable cannot
  // be overwritten, or the service exists); the running service is untouched.
  o = st.Download("instalar", "s\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, StartsWith(plan));
  EXPECT_THAT(o.out.substr(plan.size()), StartsWith("ERROR: "));
  EXPECT_EQ(st.ServicePid(), pid);
  EXPECT_TRUE(st.Running());

  // A service process killed outright is started again by the recovery actions.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return st.ServicePid() != pid && st.Running(); }, 15s));
  EXPECT_FALSE(alive(pid));
  writeFile(st.watch() / "paciente/toma2.bmp", bmp(2));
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

// The central service's enrollment endpoint, as far as the installer needs
// it: every POST gets the given answer, over HTTPS with the test certificate
// of 127.0.0.1 (python3's standard library).
class EnrollEndpoint {
 public:
  EnrollEndpoint(const std::string& cert, const std::string& key, const std::string& answer) {
    static const char* kScript =
        "import http.server, ssl, sys\n"
        "answer = sys.argv[3].encode()\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_POST(self):\n"
        "        self.rfile.read(int(self.headers.get('Content-Length') or 0))\n"
        "        self.send_response(200)\n"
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
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", "-c", kScript, cert.c_str(), key.c_str(), answer.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~EnrollEndpoint() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A station that is not enrolled yet: the installer runs the enrollment
// dialogue, copies the new identity with the program, then finds the
// receiver that the answer named at the first of its eight checks.
TEST(Instalar, EnrollsThenCopiesChecksAndStartsTheService) {
#ifndef VESTRANO_TEST_PROGRAM
  GTEST_SKIP() << "needs the test build of the program (VESTRANO_TEST_PROGRAM)";
#else
  const kit::Certs& c = kit::TestCerts();
  // The station's certificate is made during the test: the receiver takes any.
  kit::Storescp rx({"+tls", c.server_key, c.server, "-ic"});
  std::string ca_json;
  for (char ch : readFile(c.ca)) ca_json += ch == '\n' ? std::string("\\n") : std::string(1, ch);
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
  const std::string installed = readFile(st.target() / "config.ini");
  EXPECT_EQ(installed, readFile(st.download() / "config.ini"));
  EXPECT_THAT(installed, HasSubstr("\nservidor = " + server + "\n"));
  EXPECT_EQ(readFile(st.target() / "certs/receptor-ca.crt"), readFile(c.ca));
  for (const char* f : {"certs/cliente.crt", "certs/cliente.key"}) {
    EXPECT_EQ(readFile(st.target() / f), readFile(st.download() / f)) << f;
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

#endif  // VESTRANO_SEND_KIT

}  // namespace

#endif  // _WIN32
