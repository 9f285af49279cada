// The installer's steps: the plan, the confirmation, the enrollment when
// needed and the connection test after the copy.
#include "cmd/tavro-vestrano/installer.h"

#include <string>
#include <thread>

#include "cmd/tavro-vestrano/commands.h"
#include "cmd/tavro-vestrano/options.h"
#include "cmd/tavro-vestrano/watchlock.h"
#include "internal/base/text.h"
#include "internal/send/send.h"

namespace vestrano::cmd {

namespace {

constexpr int kChecksEnrolled = 1;
// Eight checks when the enrollment has just run: the waits fall only between checks, so eight
// failures mean seven 10 s waits, about 70 s, which covers the minute the announcement promises.
constexpr int kChecksJustEnrolled = 8;
constexpr base::Duration kCheckWait = base::kSecond * 10;

}  // namespace

// The default Sleeper for checkConnection; the tests pass one that only records the durations, so
// their retries take no time.
void sleepFor(base::Duration d) { std::this_thread::sleep_for(d); }

base::Expected<config::Config> ensureEnrolled(const std::string& cfg_path,
                                              const config::Config& cfg, const Output& out) {
  // A ready configuration is returned as it is, with nothing printed and no file read.
  if (cfg.ReadyToSend().ok()) return cfg;
  // Printed before the dialogue starts, so it appears even when the dialogue fails at once.
  out("\n");
  if (base::Error err = enrollStation(cfg_path); err.failed()) return base::Fail(err);
  // The dialogue takes only the path, so the result is read back from that file rather than taken
  // from cfg; a failed load is returned unchanged.
  return config::Load(cfg_path);
}

void printPlan(const config::Config& cfg, const Output& out) {
  // Each label is padded to 18 characters, so every value starts at column 19: "Estacion:" is 9
  // characters plus 9 spaces, and "Carpeta vigilada: " is already 18.
  std::string plan = "Estacion:         " + cfg.SourceID + "\n";
  plan += "Carpeta vigilada: " + cfg.WatchDir + "\n";
  // An empty Server prints the placeholder line in place of address and AE.
  if (!cfg.Server.empty()) {
    plan += "Receptor:         " + cfg.Server + " AE " + cfg.CalledAE + "\n";
  } else {
    plan += "Receptor:         se asigna al dar de alta con el codigo de tavro-view\n";
  }
  // Any failure of Stat, not only absence (a path below a regular file, say), gives the warning;
  // the plan only warns and the installation goes on.
  if (!sys::Stat(cfg.WatchDir)) {
    plan += "AVISO: la carpeta vigilada no existe todavia; el vestrano la esperara.\n";
  }
  plan += "\n";
  out(plan);
}

bool confirm(const std::string& question, const Input& in, const Output& out) {
  out(question);
  // End of input becomes an empty string and so a no; trimming and lowering let "  si\t" and "S"
  // match. The confirm cases show non-ASCII white space and capitals handled too.
  const std::string answer =
      base::text::ToLower(base::text::TrimSpace(in().value_or(std::string())));
  // Only whole answers count: "sis", "s i" and "yes" are all no.
  return answer == "s" || answer == "si" || answer == "s\xC3\xAD";  // "sí"
}

base::Expected<send::DICOMSender> checkStart(const std::string& installed_cfg) {
  // Loaded from the installed copy, not from the configuration the installer started from.
  base::Expected<config::Config> cfg = config::Load(installed_cfg);
  if (!cfg) return base::Fail(cfg.error());
  // send::New checks the address, the certificate with its key and the CA file without contacting
  // the receiver: the tests get a sender even when nothing listens on the port.
  return send::New(sendOptions(*cfg));
}

base::Error checkNotRunning(const config::Config& cfg, const config::Config& installed) {
  // Each lock is taken and let go at once: asking is all.
  if (auto here = lockWatchDir(cfg.WatchDir); !here) {
    // Only a held lock gets the running-agent message; any other lock error, such as a lock file
    // that cannot be created, is returned as it is.
    if (here.error().Is(base::ErrorKind::kLocked)) {
      return base::Error("el vestrano está en ejecución en esta carpeta; detenlo antes de instalar");
    }
    return here.error();
  }
  // The first lock was released at the end of the if statement above, so when both configurations
  // name the same folder this attempt does not meet it.
  if (auto there = lockWatchDir(installed.WatchDir); !there) return there.error();
  return {};
}

void checkConnection(const send::DICOMSender& sender, bool enrolled_now, const Output& out,
                     const Sleeper& sleep) {
  int checks = kChecksEnrolled;
  if (enrolled_now) {
    out("Probando la conexion; el receptor puede tardar hasta un minuto en reconocer el "
        "alta...\n");
    checks = kChecksJustEnrolled;
  }
  // Each check calls sender.Check; the first success ends the loop with no wait, and a failure
  // sleeps kCheckWait only when another check remains.
  base::Error err = send::CheckWithRetry([&] { return sender.Check(); }, checks, kCheckWait, sleep);
  // The failure is only printed and the function returns normally, so the installation goes on.
  if (err.failed()) {
    out("AVISO: no se pudo conectar con el receptor: " + err.text() + "\n" +
        "       El vestrano guardara lo pendiente y reintentara solo.\n");
    return;
  }
  out("Conexion con el receptor: OK\n");
}

}  // namespace vestrano::cmd
