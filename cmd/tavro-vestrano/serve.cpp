#include "cmd/tavro-vestrano/serve.h"

#include "cmd/tavro-vestrano/commands.h"
#include "cmd/tavro-vestrano/options.h"
#include "cmd/tavro-vestrano/watchlock.h"
#include "internal/app/app.h"
#include "internal/base/path.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/group/group.h"
#include "internal/logfile/logfile.h"
#include "internal/manifest/manifest.h"
#include "internal/state/state.h"
#include "internal/sys/sys.h"
#include "internal/watch/watch.h"

namespace vestrano::cmd {

namespace {

namespace path = base::path;

std::unique_ptr<AgentLogger> loggerOn(const std::string& dir, bool console) {
  // The writer lives as long as the logger that writes through it.
  std::shared_ptr<logfile::Writer> file = logfile::New(dir);
  LineSink to_file = [file](std::string_view line) {
    base::Expected<size_t> w = file->Write(line);
    return w.has_value() && *w == line.size();
  };
  LineSink to_console;
  if (console) {
    to_console = [](std::string_view line) {
      sys::WriteOut(line);
      return true;
    };
  }
  return std::make_unique<AgentLogger>(std::move(to_file), std::move(to_console));
}

// Everything one run of the pipeline owns; members are destroyed in reverse.
class WiredAgent final : public Agent {
 public:
  void Tick() override { app->Tick(); }
  base::Error SaveState() override { return store->Save(); }

  sys::FileLock lock;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<send::DICOMSender> sender;
  std::unique_ptr<watch::Watcher> watcher;
  std::unique_ptr<manifest::Writer> manifest;
  std::unique_ptr<app::GroupTable> table;
  std::unique_ptr<group::Grouper> grouper;
  std::unique_ptr<app::App> app;
};

// One agent per data folder: two agents rewriting one state file from their
// own memories would lose each other's records.
base::Expected<sys::FileLock> lockDataDir(const std::string& dir, const DataPrivacy& privacy) {
  if (base::Error err = privateDataDir(dir, privacy); err.failed()) return base::Fail(err);
  auto lock = sys::FileLock::TryLock(config::LockFile(dir));
  if (!lock) {
    // A lock file that cannot even be opened (a folder without write access,
    // say) is no sign of another agent: name the real cause.
    if (!lock.error().Is(base::ErrorKind::kLocked)) {
      return base::Fail(base::Wrap("datos", lock.error()));
    }
    return base::Fail(base::Errorf("otro vestrano ya está usando la carpeta de datos %s", dir));
  }
  return std::move(*lock);
}

}  // namespace

base::Error privateDataDir(const std::string& dir, const DataPrivacy& privacy) {
  const bool existed = sys::Stat(dir).has_value();
  if (base::Error err = sys::MkdirAll(dir, 0755); err.failed()) return base::Wrap("datos", err);
  if (existed && privacy.is_private(dir)) return {};
  if (base::Error err = privacy.make_private(dir); err.failed()) return base::Wrap("datos", err);
  return {};
}

std::unique_ptr<AgentLogger> newLogger(const config::Config& cfg, bool console) {
  return loggerOn(config::LogDir(cfg.DataDir), console);
}

std::unique_ptr<AgentLogger> bootLog(const std::string& cfg_path, bool console) {
  return loggerOn(config::LogDir(config::DefaultDataDir(path::Dir(cfg_path))), console);
}

base::Expected<config::Config> waitUntilEnrolled(const std::string& cfg_path, config::Config cfg,
                                                 AgentLogger& log, base::Notice& stop,
                                                 const ServeTiming& timing) {
  for (;;) {
    base::Error not_ready = cfg.ReadyToSend();
    if (not_ready.ok()) return cfg;
    log.Logf("en espera: %v", {not_ready});
    if (timing.wait(stop, timing.enrollWait)) return base::Fail(not_ready);
    if (auto reloaded = config::Load(cfg_path)) cfg = std::move(*reloaded);
  }
}

base::Expected<std::unique_ptr<Agent>> build(const config::Config& cfg, AgentLogger& log,
                                             const DataPrivacy& privacy) {
  auto agent = std::make_unique<WiredAgent>();
  auto lock = lockDataDir(cfg.DataDir, privacy);
  if (!lock) return base::Fail(lock.error());
  agent->lock = std::move(*lock);

  auto store = state::Store::Open(config::StateFile(cfg.DataDir));
  if (!store) return base::Fail(store.error());
  agent->store = std::move(*store);

  auto sender = send::New(sendOptions(cfg));
  if (!sender) return base::Fail(sender.error());
  agent->sender = std::make_unique<send::DICOMSender>(std::move(*sender));

  agent->watcher = std::make_unique<watch::Watcher>(
      cfg.WatchDir, cfg.StableChecks, [&log](const std::string& line) { log.Log(line); });
  agent->manifest = manifest::NewWriter(config::ManifestDir(cfg.DataDir));
  agent->table = std::make_unique<app::GroupTable>(*agent->store);
  agent->grouper = std::make_unique<group::Grouper>(
      *agent->table, cfg.GroupBy, base::kMinute * int64_t{cfg.GroupQuietMinutes},
      [] { return dicomimg::NewUID(); });

  app::Deps d;
  d.Source = cfg.SourceID;
  d.Modality = cfg.Modality;
  d.SpoolDir = config::SpoolDir(cfg.DataDir);
  d.RetryMax = base::kMinute * int64_t{cfg.RetryMaxMinutes};
  d.Watcher = agent->watcher.get();
  d.Store = agent->store.get();
  d.Manifest = agent->manifest.get();
  d.Grouper = agent->grouper.get();
  d.Sender = agent->sender.get();
  d.Log = [&log](const std::string& line) { log.Log(line); };
  d.Now = base::Now;
  agent->app = std::make_unique<app::App>(std::move(d));
  return std::unique_ptr<Agent>(std::move(agent));
}

void serveWith(const std::string& cfg_path, base::Notice& stop, bool console,
               const ServeTiming& timing, const DataPrivacy& privacy) {
  auto loaded = config::Load(cfg_path);
  if (!loaded) {
    bootLog(cfg_path, console)->Logf("no arranca: %v", {loaded.error()});
    return;
  }
  // Private before the first log line goes in; a failure here is build's to report.
  (void)privateDataDir(loaded->DataDir, privacy);
  std::unique_ptr<AgentLogger> log = newLogger(*loaded, console);
  // One agent per watched folder, held from here on: an agent that waits
  // for its enrollment starts watching as soon as it has it.
  const std::string watched = loaded->WatchDir;
  auto watching = lockWatchDir(watched);
  if (!watching) {
    log->Logf("no arranca: %v", {watching.error()});
    return;
  }
  auto cfg = waitUntilEnrolled(cfg_path, std::move(*loaded), *log, stop, timing);
  if (!cfg) return;
  if (watchLockName(cfg->WatchDir) != watchLockName(watched)) {
    // "carpeta" changed while the agent waited: the new folder's lock, then
    // the old one goes.
    auto moved = lockWatchDir(cfg->WatchDir);
    if (!moved) {
      log->Logf("no arranca: %v", {moved.error()});
      return;
    }
    *watching = std::move(*moved);
  }
  auto agent = build(*cfg, *log, privacy);
  if (!agent) {
    log->Logf("no arranca: %v", {agent.error()});
    return;
  }
  log->Logf("vestrano %s vigilando %s, envío a %s", {kProgramVersion, cfg->WatchDir, cfg->Server});
  PassTimer timer(base::kSecond * int64_t{cfg->PollSeconds}, timing.mono, timing.wait);
  do {
    (*agent)->Tick();
  } while (timer.Wait(stop));
  // A change that an earlier save could not write gets one more chance.
  if (base::Error err = (*agent)->SaveState(); err.failed()) {
    log->Logf("no se pudo guardar el estado: %v", {err});
  }
  log->Log("detenido");
}

void serve(const std::string& cfg_path, base::Notice& stop, bool console) {
  serveWith(cfg_path, stop, console, ServeTiming{});
}

base::Error foreground(const std::string& cfg_path) {
  // Shared with the interrupt callback, which may still be running when we return.
  auto stop = std::make_shared<base::Notice>();
  // The first interrupt asks the agent to stop after its pass; later ones do nothing.
  sys::OnInterrupt([stop] { stop->Raise(); });
  sys::WriteOut("Corriendo en primer plano. Ctrl+C para detener.\n");
  serve(cfg_path, *stop, true);
  // The process ends next; interrupts until then are absorbed.
  sys::OnInterrupt([] {});
  return base::Error();
}

}  // namespace vestrano::cmd
