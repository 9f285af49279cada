// RunSelf on Windows: CreateProcessW of the program's own executable,
// suspended, put into a job object that limits its memory and ends it (with
// whatever it started) at the time limit or when the agent goes; its
// standard output a pipe read on a thread of its own.
//
// Only calls that Windows 7 SP1 has are used, none of them looked up late.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "internal/sys/sys.h"

namespace vestrano::sys {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

Error procError(std::string_view what, DWORD code) {
  return Error("proceso: " + std::string(what) + ": " + SystemErrorText(code));
}

// A handle closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One word of a command line, written so that CommandLineToArgvW (and the
// C runtime) give it back unchanged: quoted when it is empty or holds a
// blank, a tab, a line end or a quote; inside quotes a quote is \" and the
// backslashes before a quote or before the closing quote are doubled.
void appendArg(std::wstring& line, const std::wstring& arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program's name comes first, always quoted: CommandLineToArgvW takes
// it up to the next quote, without escapes (a path holds no quote).
std::wstring commandLine(const std::wstring& exe, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + exe + L"\"";
  for (const auto& a : args) appendArg(line, wide(a));
  return line;
}

// Variable names compare without case, the way Windows compares them.
int compareNames(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) - CSTR_EQUAL;
}

std::wstring_view nameOf(std::wstring_view entry) {
  // Entries for the current folder of each drive ("=C:=C:\x") start with '='.
  return entry.substr(0, std::min(entry.find(L'=', 1), entry.size()));
}

// The current environment with name=value in place of any variable of that
// name (names are compared without case, as Windows does), sorted by name
// as Windows keeps an environment block; a Unicode block ending in two NULs.
std::wstring environmentBlock(const std::wstring& name, const std::wstring& value) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
      if (compareNames(nameOf(e), name) != 0) entries.emplace_back(e);
    }
    FreeEnvironmentStringsW(env);
  }
  entries.push_back(name + L"=" + value);
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return compareNames(nameOf(a), nameOf(b)) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::string seconds(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

// What the reader thread shares with RunSelf. The thread holds a reference
// of its own: when a process the child left outside any job still holds the
// pipe, RunSelf returns without it and the thread ends when the pipe does.
struct Output {
  Handle pipe;  // read end, closed by the thread when it is done
  size_t max = 0;
  std::mutex mu;
  std::string text;  // guarded by mu
};

DWORD WINAPI readOutput(LPVOID arg) {
  std::shared_ptr<Output> o(std::move(*static_cast<std::shared_ptr<Output>*>(arg)));
  delete static_cast<std::shared_ptr<Output>*>(arg);
  char buf[16384];
  DWORD n = 0;
  while (::ReadFile(o->pipe.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard<std::mutex> lock(o->mu);
    if (o->text.size() < o->max) o->text.append(buf, std::min<size_t>(n, o->max - o->text.size()));
  }
  o->pipe.reset();
  return 0;
}

// A job that ends its processes when its last handle is closed, refuses them
// memory beyond memory_bytes and lets no unhandled exception wait for Windows
// Error Reporting (no dialog may stay on the screen of an unattended station).
Expected<HANDLE> makeJob(uint64_t memory_bytes) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return base::Fail(procError("CreateJobObject", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY |
                                          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                          JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  info.ProcessMemoryLimit = static_cast<SIZE_T>(
      std::min<uint64_t>(memory_bytes, static_cast<uint64_t>(static_cast<SIZE_T>(-1))));
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return base::Fail(procError("SetInformationJobObject", GetLastError()));
  }
  return job.release();
}

}  // namespace

Expected<ChildEnd> RunSelf(const std::string& env_name, const std::string& env_value,
                           const std::vector<std::string>& args, const ChildLimits& limits) {
  auto exe_utf8 = ExecutablePath();
  if (!exe_utf8) return base::Fail(base::Wrap("proceso", exe_utf8.error()));
  const std::wstring exe = wide(*exe_utf8);
  std::wstring line = commandLine(exe, args);
  std::wstring env = environmentBlock(wide(env_name), wide(env_value));

  auto job_made = makeJob(limits.memory_bytes);
  if (!job_made) return base::Fail(job_made.error());
  Handle job(*job_made);

  // The pipe's write end and NUL are inheritable, and the handle list below
  // gives the child those and nothing else the process may hold.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return base::Fail(procError("CreatePipe", GetLastError()));
  Handle out_r(r), out_w(w);
  if (!SetHandleInformation(out_w.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return base::Fail(procError("SetHandleInformation", GetLastError()));
  }
  Handle null_h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_h.valid()) return base::Fail(procError("NUL", GetLastError()));

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return base::Fail(procError("InitializeProcThreadAttributeList", GetLastError()));
  }
  struct AttrsDone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsDone() { DeleteProcThreadAttributeList(a); }
  } attrs_done{attrs};
  HANDLE inherited[2] = {out_w.get(), null_h.get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return base::Fail(procError("UpdateProcThreadAttribute", GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_h.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = null_h.get();
  si.lpAttributeList = attrs;

  const Clock::time_point start = Clock::now();
  PROCESS_INFORMATION pi{};
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB;
  // Out of a job the agent may run in (a service host's, a scheduler's), so
  // that it can go into its own; a job that allows no breakaway refuses.
  BOOL made = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                             nullptr, &si.StartupInfo, &pi);
  if (!made && GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    made = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          nullptr, &si.StartupInfo, &pi);
  }
  if (!made) return base::Fail(procError("CreateProcess " + *exe_utf8, GetLastError()));
  Handle process(pi.hProcess), thread(pi.hThread);
  out_w.reset();
  null_h.reset();

  if (!AssignProcessToJobObject(job.get(), process.get())) {
    // Windows 7 puts a process into one job only: a child that could not
    // break away from the job the agent runs in cannot go into ours. It then
    // runs without the memory limit, still killed at the time limit, rather
    // than no DICOM capture being read at all. (Windows 8 nests jobs.)
    job.reset();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD err = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return base::Fail(procError("ResumeThread", err));
  }
  thread.reset();

  auto output = std::make_shared<Output>();
  output->pipe.reset(out_r.release());
  output->max = limits.max_output;
  auto* ref = new std::shared_ptr<Output>(output);
  Handle reader(CreateThread(nullptr, 64 * 1024, readOutput, ref, STACK_SIZE_PARAM_IS_A_RESERVATION,
                             nullptr));
  if (!reader.valid()) {
    // Without a reader the child would block on a full pipe: it is killed.
    const DWORD err = GetLastError();
    delete ref;
    if (job.valid()) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return base::Fail(procError("CreateThread", err));
  }

  const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + limits.time - Clock::now());
  const DWORD wait_ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
  const bool timed_out = WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0;
  // Whatever it started ends with it (or at the limit with it).
  if (job.valid()) TerminateJobObject(job.get(), 1);
  if (timed_out) TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);

  // What the child wrote is in the pipe; once every process holding it has
  // ended, the reader sees the end. A process left outside a job may hold it
  // on: the reader is given a moment, then its read cancelled.
  if (WaitForSingleObject(reader.get(), 1000) == WAIT_TIMEOUT) {
    for (int i = 0; i < 20 && WaitForSingleObject(reader.get(), 50) == WAIT_TIMEOUT; ++i) {
      CancelSynchronousIo(reader.get());
    }
  }
  ChildEnd end;
  {
    std::lock_guard<std::mutex> lock(output->mu);
    end.out = output->text;
  }
  if (timed_out) {
    end.timed_out = true;
    end.how = "superó el límite de tiempo de " + seconds(limits.time);
    return end;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (code >= 0x80000000u) {
    // An exception, or the system's end of it: an NTSTATUS warning or error.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    end.how = std::string("terminó con el código ") + hex;
    return end;
  }
  end.exited = true;
  end.code = static_cast<int>(code);
  end.how = "terminó con el código " + std::to_string(code);
  return end;
}

void QuietCrashes() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace vestrano::sys
