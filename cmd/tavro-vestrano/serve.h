// The agent's run, shared by the service and "ejecutar": load the
// configuration, wait until the station is enrolled, wire the pipeline and run
// one pass at once and one more every "sondeo_segundos" seconds until the stop
// notice. Nothing is reported to the caller; everything goes to the agent log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/tavro-vestrano/agent.h"
#include "internal/base/notice.h"
#include "internal/config/config.h"
#include "internal/sys/sys.h"

namespace vestrano::cmd {

// What serve waits for, so tests need not wait real minutes.
struct ServeTiming {
  base::Duration enrollWait = base::kMinute;  // between two enrollment checks
  PassTimer::MonoClock mono = PassTimer::SteadyNow;
  PassTimer::StopWait wait = PassTimer::WaitNotice;
};

// How the agent keeps its data folder private: the system's calls, or a
// test's stand-ins.
struct DataPrivacy {
  std::function<bool(const std::string& dir)> is_private = sys::IsPrivate;
  std::function<base::Error(const std::string& dir)> make_private = sys::MakePrivate;
};

void serveWith(const std::string& cfg_path, base::Notice& stop, bool console,
               const ServeTiming& timing, const DataPrivacy& privacy = {});

// The data folder holds the spool's images, the manifests and the logs,
// wherever it lies: it is created when missing, and made private when it was
// created here or is not private yet. Errors "datos: <cause>".
base::Error privateDataDir(const std::string& dir, const DataPrivacy& privacy);

// The configuration to run with, once ReadyToSend passes; an error only when
// the stop notice ended the wait.
base::Expected<config::Config> waitUntilEnrolled(const std::string& cfg_path, config::Config cfg,
                                                 AgentLogger& log, base::Notice& stop,
                                                 const ServeTiming& timing);

// The agent logger on the data folder's "bitacora".
std::unique_ptr<AgentLogger> newLogger(const config::Config& cfg, bool console);
// The agent logger on "datos/bitacora" beside config.ini, for a start whose
// configuration cannot be loaded.
std::unique_ptr<AgentLogger> bootLog(const std::string& cfg_path, bool console);

// The wired pipeline, owning everything the pass uses.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual void Tick() = 0;
  // Writes the state file when a change is still held only in memory.
  virtual base::Error SaveState() = 0;
};
// Starts with the data folder (privateDataDir), then one agent per data folder.
base::Expected<std::unique_ptr<Agent>> build(const config::Config& cfg, AgentLogger& log,
                                             const DataPrivacy& privacy = {});

}  // namespace vestrano::cmd
