// "instalar" and "desinstalar". The installer shows the plan, asks, enrolls
// the station when needed, copies the program into its install folder, runs
// the agent's start checks on the installed configuration (a failure stops
// it), tests the connection (a failure only warns) and creates and starts the
// service on the installed executable. Files are copied and the connection
// tested before the service exists; a service that already exists, or an
// agent running from this folder, stops the installer before anything is
// written.
#include <string>
#include <vector>

#include "cmd/tavro-vestrano/commands.h"
#include "cmd/tavro-vestrano/installer.h"
#include "internal/base/path.h"
#include "internal/config/config.h"
#include "internal/install/install.h"
#include "internal/sys/sys.h"
#include "internal/winsvc/winsvc.h"

namespace vestrano::cmd {

namespace {

namespace path = base::path;

constexpr const char* kDisplayName = "tavro-view - Vestrano de imagenes";
constexpr const char* kDescription =
    "Envia a tavro-view las tomas que la consola guarda en su carpeta.";

}  // namespace

base::Error installService(const std::string& exe_path, const std::string& cfg_path) {
  sys::WriteOut(base::Sprintf("tavro-view - Vestrano de imagenes %s\n\n", kProgramVersion));

  base::Expected<config::Config> loaded = config::Load(cfg_path);
  if (!loaded) return base::Errorf("%v\nRevisa config.ini junto al ejecutable", loaded.error());
  const std::string target = install::TargetDir(sys::Getenv("ProgramFiles"));
  const std::string source = path::Dir(cfg_path);
  // The plan shows what the installed service will run with: its copy of
  // config.ini resolves relative folders against the install folder.
  base::Expected<config::Config> installed = config::LoadIn(cfg_path, target);
  if (!installed) {
    return base::Errorf("%v\nRevisa config.ini junto al ejecutable", installed.error());
  }
  printPlan(*installed);
  if (!confirm("\xC2\xBFInstalar y arrancar el vestrano? (S/N): ")) {
    return base::Error("instalación cancelada");
  }
  // An installed service runs from the install folder: nothing of it may be
  // overwritten. From the install folder itself nothing is copied, and the
  // service creation below reports it.
  const bool service = winsvc::Installed(kServiceName);
  if (!install::SameFolder(source, target) && service) return winsvc::AlreadyExists(kServiceName);
  // Nor may a second agent watch what a running one watches. With the
  // service installed, the agent that runs is that service.
  if (!service) {
    if (base::Error err = checkNotRunning(*loaded, *installed); err.failed()) return err;
  }
  // What a rewrite cut short left only in the twin of config.ini goes back
  // under its name: the copy and the service read config.ini.
  if (base::Error err = config::CompleteRewrite(cfg_path); err.failed()) return err;

  // Taken before the enrollment: it tells the connection test that the
  // receiver may need a while to know the new certificate.
  const bool enrolled_now = loaded->ReadyToSend().failed();
  base::Expected<config::Config> cfg = ensureEnrolled(cfg_path, *loaded);
  if (!cfg) return cfg.error();

  const std::string exe_name = path::Base(exe_path);
  const std::vector<std::string> files =
      install::Files(source, exe_name, {cfg->CertFile, cfg->KeyFile, cfg->CAFile});
  if (base::Error err = install::PrepareFolders(target); err.failed()) return err;
  if (base::Error err = install::Copy(source, target, files, cfg->KeyFile); err.failed()) {
    return err;
  }
  sys::WriteOut("Archivos copiados a " + target + "\n");

  // What would stop the service at its start stops the installer; only the
  // network itself, which the service waits out, is a warning.
  base::Expected<send::DICOMSender> sender = checkStart(path::Join(target, "config.ini"));
  if (!sender) return sender.error();
  checkConnection(*sender, enrolled_now);

  if (base::Error err = winsvc::Install(kServiceName, kDisplayName, kDescription,
                                        path::Join(target, exe_name));
      err.failed()) {
    return err;
  }
  sys::WriteOut(std::string("\nListo: el servicio ") + kServiceName +
                " quedo instalado y arranca solo con Windows.\n");
  sys::WriteOut("Manifiesto diario: " + config::ManifestDir(config::DefaultDataDir(target)) + "\n");
  return {};
}

base::Error uninstallService() {
  if (base::Error err = winsvc::Uninstall(kServiceName); err.failed()) return err;
  sys::WriteOut(
      "Servicio desinstalado. Los datos y el manifiesto se conservan en la carpeta de "
      "instalacion.\n");
  return {};
}

}  // namespace vestrano::cmd
