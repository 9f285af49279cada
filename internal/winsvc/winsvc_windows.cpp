// The service API on Windows: advapi32's service control manager, control
// dispatcher and token calls. Texts cross as UTF-8 and go to the wide API.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsvc.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/sys/sys.h"
#include "internal/winsvc/api.h"

namespace vestrano::winsvc {

namespace {

// The first call measures the wide length, the second converts; an empty text returns early, since
// a zero length would make the call fail.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The system's own text of a Win32 error code.
base::Error winError(DWORD code) { return base::Error(sys::SystemErrorText(code)); }

base::Error lastError() { return winError(GetLastError()); }

// The state is cast both ways, so State values must equal the native SERVICE_* state numbers.
Status fromNative(const SERVICE_STATUS& s) {
  return Status{.state = static_cast<State>(s.dwCurrentState),
                .accepts = s.dwControlsAccepted,
                .exit_code = s.dwWin32ExitCode};
}

class WinService : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}
  // Each object owns its handle and closes it once; copying is deleted so that two objects never
  // close the same handle.
  ~WinService() override { CloseServiceHandle(h_); }
  WinService(const WinService&) = delete;
  WinService& operator=(const WinService&) = delete;

  base::Error SetDescription(const std::string& description) override {
    std::wstring text = widen(description);
    SERVICE_DESCRIPTIONW d{};
    d.lpDescription = text.data();
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
    return {};
  }

  base::Error SetFailureActions(const FailureActions& actions) override {
    std::vector<SC_ACTION> list;
    for (base::Duration d : actions.restarts) {
      SC_ACTION a{};
      a.Type = SC_ACTION_RESTART;
      // Each restart becomes a restart action with its delay in milliseconds, e.g. three 60 s
      // restarts give three actions of 60000.
      a.Delay = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      list.push_back(a);
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::seconds>(actions.reset_period).count());
    fa.lpRebootMsg = nullptr;
    fa.lpCommand = nullptr;
    fa.cActions = static_cast<DWORD>(list.size());
    // list must live until the call returns, which it does as a local.
    fa.lpsaActions = list.data();
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return lastError();
    return {};
  }

  base::Error Start() override {
    if (!StartServiceW(h_, 0, nullptr)) return lastError();
    return {};
  }

  base::Expected<Status> Control(uint32_t cmd) override {
    SERVICE_STATUS s{};
    // cmd goes to the manager unchanged, so the kControl constants are used here as the native
    // control codes.
    if (!ControlService(h_, cmd, &s)) return base::Fail(lastError());
    return fromNative(s);
  }

  base::Expected<Status> Query() override {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(h_, &s)) return base::Fail(lastError());
    return fromNative(s);
  }

  base::Error Delete() override {
    if (!DeleteService(h_)) return lastError();
    return {};
  }

 private:
  SC_HANDLE h_;
};

class WinManager : public Manager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}
  ~WinManager() override { CloseServiceHandle(h_); }
  WinManager(const WinManager&) = delete;
  WinManager& operator=(const WinManager&) = delete;

  base::Expected<std::unique_ptr<Service>> Open(const std::string& name) override {
    // Full access is asked for, so opening fails unless the caller may change and delete the
    // service.
    SC_HANDLE s = OpenServiceW(h_, widen(name).c_str(), SERVICE_ALL_ACCESS);
    if (s == nullptr) return base::Fail(lastError());
    return std::make_unique<WinService>(s);
  }

  base::Expected<std::unique_ptr<Service>> Create(const ServiceConfig& c) override {
    // LocalSystem: no account name, no password.
    SC_HANDLE s = CreateServiceW(h_, widen(c.name).c_str(), widen(c.display).c_str(),
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, widen(c.command_line).c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    // The command line is stored unchanged as the service's binary path.
    if (s == nullptr) return base::Fail(lastError());
    return std::make_unique<WinService>(s);
  }

 private:
  SC_HANDLE h_;
};

// The one service this process runs. The dispatcher's callbacks take no
// context of ours, so it lives here for the time of Dispatch.
struct Running : public StatusSink {
  // The dispatch table points into this string, so it must outlive StartServiceCtrlDispatcherW.
  std::wstring name;
  ServiceMain main;
  Requests requests;
  // Set by serviceMain before main runs; Report passes it to SetServiceStatus.
  SERVICE_STATUS_HANDLE handle = nullptr;
  // A failure to register the control handler, returned by Dispatch.
  base::Error err;
  std::mutex mu;
  Status last;

  // Checkpoint and wait hint stay 0; a failure of SetServiceStatus is ignored.
  void Report(const Status& s) override {
    std::lock_guard lock(mu);
    last = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(s.state);
    st.dwControlsAccepted = s.accepts;
    st.dwWin32ExitCode = s.exit_code;
    st.dwServiceSpecificExitCode = 0;
    st.dwCheckPoint = 0;
    st.dwWaitHint = 0;
    SetServiceStatus(handle, &st);
  }
  Status Last() {
    std::lock_guard lock(mu);
    return last;
  }
};

// Points at Dispatch's local Running only while the dispatcher runs; serviceMain reads it.
Running* g_running = nullptr;

// Wine gives every process the same token, with the Interactive group in it,
// also to the services that its service manager starts. There (and only
// there) a process that the service manager started is taken for a service.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Detected by the presence of wine_get_version among ntdll's exports.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the parent process is the service manager, services.exe.
bool startedByServiceManager() {
  using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  struct BasicInformation {  // PROCESS_BASIC_INFORMATION, class 0
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG priority;
    ULONG_PTR pid;
    ULONG_PTR parent_pid;
  };
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  BasicInformation info{};
  // Class 0 is basic information; a missing function or any nonzero status gives false.
  if (query == nullptr || query(GetCurrentProcess(), 0, &info, sizeof info, nullptr) != 0) {
    return false;
  }
  HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              static_cast<DWORD>(info.parent_pid));
  if (parent == nullptr) return false;
  wchar_t image[MAX_PATH];
  DWORD len = MAX_PATH;
  // A parent image path longer than MAX_PATH makes the query fail, which gives false.
  bool ok = QueryFullProcessImageNameW(parent, 0, image, &len) != 0;
  CloseHandle(parent);
  if (!ok) return false;
  std::wstring name(image, len);
  size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  // Only the file name is compared, ignoring case, so services.exe matches from any directory.
  return lstrcmpiW(name.c_str(), L"services.exe") == 0;
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* r = static_cast<Running*>(context);
  // Stop, shutdown and interrogate are queued with the last reported status and answered at once;
  // any other control is refused as not implemented.
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      r->requests.Send(ChangeRequest{.cmd = control, .current = r->Last()});
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on a thread that the dispatcher starts for the service.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running* r = g_running;
  r->handle = RegisterServiceCtrlHandlerExW(r->name.c_str(), controlHandler, r);
  if (r->handle == nullptr) {
    r->err = lastError();
    return;
  }
  // main runs on the dispatcher's thread; its return ends the service with the stopped report.
  uint32_t exit_code = r->main(r->requests, *r);
  r->Report(Status{.state = State::kStopped, .exit_code = exit_code});
}

class WindowsApi : public Api {
 public:
  base::Expected<std::unique_ptr<Manager>> Connect() override {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (m == nullptr) return base::Fail(lastError());
    return std::make_unique<WinManager>(m);
  }

  // StartServiceCtrlDispatcherW blocks until the service has stopped; its own failure, e.g. a
  // console start, is returned before a handler error.
  base::Error Dispatch(const std::string& name, ServiceMain main) override {
    Running r;
    r.name = widen(name);
    r.main = std::move(main);
    g_running = &r;
    // The table ends with a null entry.
    SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), serviceMain}, {nullptr, nullptr}};
    base::Error err;
    if (!StartServiceCtrlDispatcherW(table)) err = lastError();
    g_running = nullptr;
    if (err.failed()) return err;
    return r.err;
  }

  base::Expected<std::vector<TokenGroup>> TokenGroups() override {
    // Under Wine the token cannot tell, so a process started by services.exe is given the service
    // group alone.
    if (underWine() && startedByServiceManager()) return std::vector{TokenGroup::kService};
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return base::Fail(lastError());
    DWORD len = 0;
    // The first call only asks for the size and is expected to fail; a length of 0 means the size
    // could not be had.
    GetTokenInformation(token, ::TokenGroups, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    if (len == 0 || !GetTokenInformation(token, ::TokenGroups, buf.data(), len, &len)) {
      base::Error err = lastError();
      CloseHandle(token);
      return base::Fail(err);
    }
    CloseHandle(token);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID interactive = nullptr;
    PSID service = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &interactive)) {
      return base::Fail(lastError());
    }
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
      base::Error err = lastError();
      FreeSid(interactive);
      return base::Fail(err);
    }
    // Each group is classified in token order; a group neither interactive nor service becomes
    // kOther.
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    std::vector<TokenGroup> out;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      PSID sid = groups->Groups[i].Sid;
      if (EqualSid(sid, interactive)) {
        out.push_back(TokenGroup::kInteractive);
      } else if (EqualSid(sid, service)) {
        out.push_back(TokenGroup::kService);
      } else {
        out.push_back(TokenGroup::kOther);
      }
    }
    // Both SIDs are freed on this path too; the token buffer is freed by its vector.
    FreeSid(interactive);
    FreeSid(service);
    return out;
  }
};

}  // namespace

Api& PlatformApi() {
  // A function-local static, created on first use and shared by every caller in the process.
  static WindowsApi api;
  return api;
}

}  // namespace vestrano::winsvc
