/*
 * Carries out the service control logic over an Api, so the same code runs on the real calls, the
 * POSIX manager and the test fake. Each handle comes back as a unique_ptr and closes when its
 * function returns.
 */
#include "internal/winsvc/control.h"

#include <thread>

namespace vestrano::winsvc {

RoleTest IsService(Api& api) {
  base::Expected<std::vector<TokenGroup>> groups = api.TokenGroups();
  // A token that cannot be read is taken as a service, with the error handed back beside the
  // answer.
  if (!groups) return RoleTest{.service = true, .err = groups.error()};
  // The first interactive or service group in token order decides: {other, interactive, service}
  // answers false, and with neither group present the answer is service.
  for (TokenGroup g : *groups) {
    if (g == TokenGroup::kInteractive) return RoleTest{.service = false, .err = {}};
    if (g == TokenGroup::kService) return RoleTest{.service = true, .err = {}};
  }
  return RoleTest{.service = true, .err = {}};
}

base::Error Run(Api& api, const std::string& name, RunFunc run) {
  Handler h(std::move(run));
  return api.Dispatch(name, [&h](Requests& requests, StatusSink& statuses) {
    // Execute gets no arguments; its second value is the Win32 exit code the dispatcher reports.
    return h.Execute({}, requests, statuses).second;
  });
}

std::string commandLine(const std::string& exe_path) {
  if (exe_path.find_first_of(" \t") != std::string::npos) return "\"" + exe_path + "\"";
  return exe_path;
}

base::Error AlreadyExists(const std::string& name) {
  return base::Errorf("el servicio %s ya existe; desinstálalo primero", name);
}

base::Error Install(Api& api, const std::string& name, const std::string& display,
                    const std::string& description, const std::string& exe_path) {
  base::Expected<std::unique_ptr<Manager>> m = api.Connect();
  if (!m) {
    return base::Errorf("sin permiso para instalar servicios (¿usuario administrador?): %v",
                        m.error());
  }
  // Any successful open counts as existing; the opened handle is closed at once and nothing is
  // changed.
  if ((*m)->Open(name)) return AlreadyExists(name);
  base::Expected<std::unique_ptr<Service>> s = (*m)->Create(
      ServiceConfig{.name = name, .display = display, .command_line = commandLine(exe_path)});
  if (!s) return base::Wrap("crear servicio", s.error());
  if (base::Error err = (*s)->SetDescription(description); err.failed()) {
    return base::Wrap("crear servicio", err);
  }
  // Three restarts 60 s apart, with the failure count reset after 86400 s without failures.
  FailureActions actions{.reset_period = kFailureReset,
                         .restarts = std::vector<base::Duration>(kRestarts, kRestartDelay)};
  if (base::Error err = (*s)->SetFailureActions(actions); err.failed()) {
    return base::Wrap("configurar reinicio automático", err);
  }
  // A failure from here on leaves the created service installed.
  return (*s)->Start();
}

void waitStopped(Service& service, Status status, const Timing& timing) {
  const base::Time deadline = timing.now().Add(kStopWait);
  while (status.state != State::kStopped) {
    // The deadline is checked before each sleep, so the wait can overrun it by one poll: at 19.8 s
    // it sleeps once more to 20.1 s, 67 sleeps in all.
    if (!timing.now().Before(deadline)) return;
    if (timing.sleep) {
      timing.sleep(kStopPoll);
    } else {
      std::this_thread::sleep_for(kStopPoll);
    }
    base::Expected<Status> q = service.Query();
    if (!q) return;
    status = *q;
  }
}

base::Error Uninstall(Api& api, const std::string& name, const Timing& timing) {
  base::Expected<std::unique_ptr<Manager>> m = api.Connect();
  if (!m) return m.error();
  base::Expected<std::unique_ptr<Service>> s = (*m)->Open(name);
  // Any open failure is reported as not installed.
  if (!s) return base::Errorf("el servicio %s no está instalado", name);
  // A refused stop (a service that is not running) goes straight on to the deletion.
  if (base::Expected<Status> st = (*s)->Control(kControlStop)) waitStopped(**s, *st, timing);
  return (*s)->Delete();
}

bool Installed(Api& api, const std::string& name) {
  base::Expected<std::unique_ptr<Manager>> m = api.Connect();
  if (!m) return false;
  return (*m)->Open(name).has_value();
}

}  // namespace vestrano::winsvc
