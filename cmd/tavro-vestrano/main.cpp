// The process entry: the service role when the service control manager
// started us, otherwise one console word (the first argument; further ones
// are ignored). Only here is a command's failure printed and the exit code set.
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "cmd/tavro-vestrano/commands.h"
#include "internal/base/error.h"
#include "internal/base/path.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/sys/sys.h"
#include "internal/winsvc/winsvc.h"

namespace vestrano::cmd {
namespace {

[[noreturn]] void fatal(const base::Error& err) {
  sys::WriteErr("ERROR: " + err.text() + "\n");
  std::exit(1);
}

// Started without a word (a double click), the console window would close
// with the process: keep it open until Enter, or the end of input.
void pauseIfDoubleClick(const std::string& word) {
  if (!word.empty()) return;
  sys::WriteOut("\nPresiona Enter para cerrar...");
  (void)sys::ReadLine();
}

int run(int argc, char** argv) {
  // Before any DLL is loaded late: those come from the system folder only.
  if (base::Error err = sys::LimitLibrarySearch(); err.failed()) fatal(err);
  // OpenSSL reads no configuration file: not its default one (on Windows in
  // a folder that other products share) nor one that OPENSSL_CONF names.
  // Whatever initialises it later (curl, DCMTK) finds this done.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    fatal(base::Error("openssl: no se pudo iniciar"));
  }

  base::Expected<std::string> exe = sys::ExecutablePath();
  if (!exe) fatal(exe.error());
  const std::string cfg = base::path::Join(base::path::Dir(*exe), "config.ini");

  // The flag alone decides; the test's own error is not looked at.
  if (winsvc::IsService().service) {
    base::Error err =
        winsvc::Run(kServiceName, [cfg](base::Notice& stop) { serve(cfg, stop, false); });
    if (err.failed()) fatal(err);
    return 0;
  }

  // Ctrl+C ends every console command at once with exit code 2 ("ejecutar"
  // takes the interrupt over for itself).
  sys::OnInterrupt(nullptr);
  const std::vector<std::string> args = sys::Args(argc, argv);
  const std::string word = args.size() > 1 ? args[1] : "";
  base::Error err = runCommand(word, *exe, cfg);
  if (err.failed()) {
    sys::WriteOut("ERROR: " + err.text() + "\n");
    pauseIfDoubleClick(word);
    return 1;
  }
  pauseIfDoubleClick(word);
  return 0;
}

}  // namespace
}  // namespace vestrano::cmd

int main(int argc, char** argv) {
  // A reader process that the agent started for one DICOM capture
  // (dicomimg::Inspect): it reads that file, answers and ends, before
  // anything of the program's own start runs.
  if (vestrano::dicomimg::ReaderRequested()) {
    vestrano::sys::QuietCrashes();
    // DLLs come from the system folder here too; a failure leaves only the
    // delay-load hook's full paths, which suffice for reading a file.
    (void)vestrano::sys::LimitLibrarySearch();
    return vestrano::dicomimg::ServeReader(vestrano::sys::Args(argc, argv));
  }
  return vestrano::cmd::run(argc, argv);
}
