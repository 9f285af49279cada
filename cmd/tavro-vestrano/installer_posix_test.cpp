// The installer's steps, called directly with their output captured. The
// receiver is a local stand-in (a TCP listener on 127.0.0.1), which needs the
// POSIX calls.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tavro-vestrano/enroll.h"
#include "cmd/tavro-vestrano/installer.h"
#include "cmd/tavro-vestrano/commands.h"
#include "internal/base/notice.h"
#include "internal/send/send.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using vestrano::base::Duration;
using vestrano::base::kSecond;
using vestrano::config::Config;
using vestrano::testsupport::TempDir;
using ::testing::EndsWith;
using ::testing::StartsWith;
namespace cmd = vestrano::cmd;

// ---- text from a server ----

TEST(ScreenSafe, ControlCharactersAndBrokenBytesBecomeHex) {
  // Each case pairs a server's text with what the screen should get: well-formed UTF-8 passes
  // through, control bytes and bytes that are not UTF-8 turn into lowercase \xNN, and backslashes
  // stay as they are.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"c\xC3\xB3" "digo \xE2\x80\xBA ya \xF0\x9F\x98\x80", "c\xC3\xB3" "digo \xE2\x80\xBA ya \xF0\x9F\x98\x80"},
      {"\x1b[2J\x1b[H\r\nAlta lista\t", "\\x1b[2J\\x1b[H\\x0d\\x0aAlta lista\\x09"},
      {std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"\xC2\x9B" "31m \xC2\xA0", "\\xc2\\x9b31m \xC2\xA0"},  // C1 CSI; a no-break space stays
      {"\xFF\xC3", "\\xff\\xc3"},                               // not UTF-8
      {"ruta\\con\\barras", "ruta\\con\\barras"},
  };
  // The raw input is streamed into the failure message to tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(cmd::screenSafe(c.in), c.want) << c.in;
}

// ---- the plan ----

TEST(PrintPlan, ValuesAtColumn19AndTheFolderWarning) {
  TempDir s("console-test");
  fs::create_directories(s.Join("entrada"));
  // A regular file, so that a path below it cannot be looked at for a reason other than absence.
  s.Write("archivo", "x");
  struct Case {
    std::string name, server, watch;
    std::string want;
  };
  const std::string existing = s.Join("entrada");
  const std::string missing = s.Join("no-existe");
  const std::string unreadable = s.Join("archivo/sub");  // below a file: its status cannot be read
  const std::string warning = "AVISO: la carpeta vigilada no existe todavia; el vestrano la esperara.\n";
  // The warning line comes after the receiver line and before the closing empty line; an empty
  // server prints the placeholder in place of address and AE, and a bracketed IPv6 address is
  // printed as given.
  const std::vector<Case> cases = {
      {"enrolled", "10.0.0.7:11112", existing,
       "Estacion:         Sala 1\n"
       "Carpeta vigilada: " + existing + "\n"
       "Receptor:         10.0.0.7:11112 AE TAVRO_STORE\n"
       "\n"},
      {"not enrolled", "", existing,
       "Estacion:         Sala 1\n"
       "Carpeta vigilada: " + existing + "\n"
       "Receptor:         se asigna al dar de alta con el codigo de tavro-view\n"
       "\n"},
      {"missing folder", "[fd00::5]:104", missing,
       "Estacion:         Sala 1\n"
       "Carpeta vigilada: " + missing + "\n"
       "Receptor:         [fd00::5]:104 AE TAVRO_STORE\n" + warning + "\n"},
      {"unreadable folder", "", unreadable,
       "Estacion:         Sala 1\n"
       "Carpeta vigilada: " + unreadable + "\n"
       "Receptor:         se asigna al dar de alta con el codigo de tavro-view\n" + warning + "\n"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.SourceID = "Sala 1";
    cfg.WatchDir = c.watch;
    cfg.Server = c.server;
    cfg.CalledAE = "TAVRO_STORE";
    std::string out;
    // The collector appends, so the comparison holds however many times printPlan writes.
    cmd::printPlan(cfg, [&](std::string_view t) { out += t; });
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// ---- the confirmation ----

TEST(Confirm, OnlySiOrSInAnyCase) {
  // The question has no line end; the test expects the output to be exactly this text.
  const std::string question = "\xC2\xBFInstalar y arrancar el vestrano? (S/N): ";
  struct Case {
    std::optional<std::string> line;
    bool yes;
  };
  // std::nullopt stands for end of input and must count as no, like the empty and blank lines.
  const std::vector<Case> cases = {
      {"s", true},           {"S", true},          {"  si\t", true},       {"Si", true},
      {"s\xC3\xAD", true},   {"S\xC3\x8D", true},  {"\xC2\xA0sI ", true},  {"n", false},
      {"no", false},         {"yes", false},       {"sis", false},         {"", false},
      {"   ", false},        {"s i", false},       {std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string out;
    int reads = 0;
    // The input counts its calls: confirm must read exactly one line and never ask again.
    bool got = cmd::confirm(
        question,
        [&]() {
          ++reads;
          return c.line;
        },
        [&](std::string_view t) { out += t; });
    // A label for failure messages, since a missing line has no text to show.
    const std::string shown = c.line ? *c.line : "<fin>";
    EXPECT_EQ(got, c.yes) << shown;
    EXPECT_EQ(out, question) << shown;  // no line end after the question
    EXPECT_EQ(reads, 1) << shown;
  }
}

// ---- enrollment when needed ----

TEST(EnsureEnrolled, ReadyConfigurationIsKeptAndTheDialogueErrorReturned) {
  TempDir s("console-test");
  // Server, AllowInsecure and SourceID are what this test relies on for ReadyToSend to accept the
  // configuration, so the path under the missing nada folder is never read.
  Config ready;
  ready.Server = "127.0.0.1:104";
  ready.AllowInsecure = true;
  ready.SourceID = "Sala 1";
  std::string out;
  auto got = cmd::ensureEnrolled(s.Join("nada/config.ini"), ready,
                                 [&](std::string_view t) { out += t; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SourceID, "Sala 1");
  EXPECT_EQ(out, "");

  // Not ready: an empty line, then the dialogue, whose load fails here.
  Config pending;
  // A default Config is not ready, so the dialogue runs against a file whose folder does not
  // exist.
  got = cmd::ensureEnrolled(s.Join("nada/config.ini"), pending,
                            [&](std::string_view t) { out += t; });
  ASSERT_FALSE(got.has_value());
  auto direct = vestrano::config::Load(s.Join("nada/config.ini"));
  ASSERT_FALSE(direct.has_value());
  // Comparing with a direct Load shows the error comes back unchanged.
  EXPECT_EQ(got.error().text(), direct.error().text());
  // Only the empty line goes through out: enrollStation receives no output function, so its own
  // text is not captured here.
  EXPECT_EQ(out, "\n");
}

// ---- the connection test ----

// Accepts TCP connections on 127.0.0.1 (the kernel completes them) until it goes.
class Listener {
 public:
  Listener() : fd_(vestrano::testsupport::ListenLoopback(false, 16, &port_)) {}
  ~Listener() { Close(); }
  // Close can run twice, as in the closed listener and then its destructor: fd_ goes to -1 so the
  // descriptor is closed once.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  // port_ must be declared before fd_: members are initialised in declaration order, so
  // ListenLoopback writes the port after port_ is set to 0; in the other order the default would
  // overwrite the real port.
  int port_ = 0;
  int fd_ = -1;
};

TEST(CheckConnection, OneCheckOrEightTenSecondsApart) {
  Listener open;
  Listener closed;
  // The port was bound and then released, so connecting to it is refused.
  closed.Close();
  // Insecure is set so the sender needs no TLS files; New's result is dereferenced on the
  // assumption that it succeeds.
  auto sender = [](int port) {
    vestrano::send::Options o;
    o.Server = "127.0.0.1:" + std::to_string(port);
    o.Insecure = true;
    return *vestrano::send::New(o);
  };
  const std::string announce =
      "Probando la conexion; el receptor puede tardar hasta un minuto en reconocer el alta...\n";
  const std::string advice = "\n       El vestrano guardara lo pendiente y reintentara solo.\n";
  const std::string warn = "AVISO: no se pudo conectar con el receptor: ";
  struct Case {
    std::string name;
    int port;
    bool enrolled_now;
    bool ok;
    size_t sleeps;
  };
  // Sleeps: a reachable receiver passes at the first check, so none; a refusal without enrollment
  // makes one check and none; a refusal after enrollment makes eight checks and seven waits.
  const std::vector<Case> cases = {
      {"reachable", open.port(), false, true, 0},
      {"reachable after enrollment", open.port(), true, true, 0},
      {"refused", closed.port(), false, false, 0},
      {"refused after enrollment", closed.port(), true, false, 7},
  };
  for (const Case& c : cases) {
    std::string out;
    std::vector<Duration> slept;
    // The recording sleeper keeps the eight-check case from waiting 70 s for real.
    cmd::checkConnection(sender(c.port), c.enrolled_now, [&](std::string_view t) { out += t; },
                         [&](Duration d) { slept.push_back(d); });
    std::string rest = out;
    if (c.enrolled_now) {
      ASSERT_THAT(out, StartsWith(announce)) << c.name;
      // The announcement is stripped so the rest is checked the same way in both cases.
      rest = out.substr(announce.size());
    }
    if (c.ok) {
      EXPECT_EQ(rest, "Conexion con el receptor: OK\n") << c.name;
    } else {
      EXPECT_THAT(rest, StartsWith(warn)) << c.name;
      EXPECT_THAT(rest, EndsWith(advice)) << c.name;
      // Longer than the two fixed parts together means the error text between them is not empty.
      EXPECT_GT(rest.size(), warn.size() + advice.size()) << c.name;  // the cause is shown
    }
    // Every wait must be exactly 10 s.
    EXPECT_EQ(slept, std::vector<Duration>(c.sleeps, kSecond * 10)) << c.name;
  }
}

// What keeps the agent from starting keeps the installer from creating the
// service, with the agent's own words; what the network answers does not.
TEST(CheckStart, TheAgentsStartChecksOnTheInstalledConfiguration) {
  // The shared certificates give a client certificate and key, a server key and a CA file.
  const vestrano::testsupport::Certs& certs = vestrano::testsupport::TestCerts();
  const int nobody = vestrano::testsupport::FreePort();  // nothing listens there
  struct Case {
    std::string name, config;
    std::string want;  // the error's beginning; empty: the sender is made
  };
  const std::string tls = "certificado = " + certs.client + "\nca = " + certs.ca + "\n";
  // The first four fail at the address, the key pair and the CA file; the last two pass because
  // making the sender does not connect.
  const std::vector<Case> cases = {
      {"port out of range", "servidor = 127.0.0.1:70000\nllave = " + certs.client_key + "\n" + tls,
       "servidor \"127.0.0.1:70000\": "},
      {"no port", "servidor = 127.0.0.1\nllave = " + certs.client_key + "\n" + tls,
       "servidor \"127.0.0.1\": "},
      {"key of another certificate", "servidor = 127.0.0.1:104\nllave = " + certs.server_key + "\n" + tls,
       "certificado de cliente: "},
      {"CA file without certificates",
       "servidor = 127.0.0.1:104\nllave = " + certs.client_key + "\ncertificado = " + certs.client +
           "\nca = " + certs.client_key + "\n",
       "CA: "},
      {"nothing listens, with TLS",
       "servidor = 127.0.0.1:" + std::to_string(nobody) + "\nllave = " + certs.client_key + "\n" + tls, ""},
      {"nothing listens, without TLS", "servidor = 127.0.0.1:" + std::to_string(nobody) + "\nsin_tls = si\n",
       ""},
  };
  for (const Case& c : cases) {
    TempDir s("console-test");
    // The configuration sits in an instalado folder of its own, so the agent's data and log
    // folders appear beside it, under instalado/datos.
    const std::string cfg = s.Write("instalado/config.ini", "estacion = Sala 1\ncarpeta = entrada\n" + c.config);
    auto sender = cmd::checkStart(cfg);
    if (c.want.empty()) {
      // gtest streams the message only when the expectation fails, so error() is reached only when
      // there is no sender.
      EXPECT_TRUE(sender.has_value()) << c.name << ": " << sender.error().text();
      continue;
    }
    ASSERT_FALSE(sender.has_value()) << c.name;
    EXPECT_THAT(sender.error().text(), StartsWith(c.want)) << c.name;
    // The very refusal the agent meets at its start on that configuration.
    vestrano::base::Notice stop;
    // No stop is raised: the start fails in build and serve returns after logging, leaving its log
    // under instalado/datos/bitacora.
    cmd::serve(cfg, stop, false);
    std::string log;
    for (const auto& e : fs::directory_iterator(s.Join("instalado/datos/bitacora"))) {
      log += vestrano::testsupport::ReadAll(e.path());
    }
    // The log must end with the very text checkStart returned, after the agent's " no arranca: ".
    EXPECT_THAT(log, EndsWith(" no arranca: " + sender.error().text() + "\n")) << c.name;
  }

  // A configuration that does not load: the load's error.
  TempDir s("console-test");
  // The otra folder does not exist, so the load fails before any sender is made.
  auto missing = cmd::checkStart(s.Join("otra/config.ini"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), vestrano::config::Load(s.Join("otra/config.ini")).error().text());
}

}  // namespace
