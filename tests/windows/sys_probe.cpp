// A small Windows program around the sys layer, for the wine tests of
// sys_test.py. One operation per run; prints what it found on one line and
// exits 0, or prints the failure and exits 1.
//   hold PATH MS FLAG       opens PATH sharing read and write only (as an
//                           antivirus does), creates FLAG, waits MS ms
//   replace TMP TARGET [FLAG]  waits for FLAG to exist, then sys::ReplaceFile
//   read-then-move PATH TO  opens PATH with sys::Reader, then MoveFileW(PATH, TO)
//   fopen-then-move PATH TO the same through _wfopen
//   private PATH            sys::MakePrivate, then prints the DACL in SDDL
//   deep ROOT               makes, writes, lists and reads a file under ROOT
//                           whose full path is longer than 260 characters
//   child MODE MS MB MAX ARGS...
//                           sys::RunSelf of this probe in MODE (see child
//                           below) with those limits; prints the end on one
//                           line ("exited=.. code=.. timed_out=.. ms=.. how=..")
//                           and the child's output after it
// With kChildVar set the probe is RunSelf's child instead (see childMain).
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
// windows.h maps ReplaceFile to ReplaceFileA, as sys_windows.cpp undoes too.
#undef ReplaceFile

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/path.h"
#include "internal/sys/sys.h"

namespace sys = vestrano::sys;
namespace path = vestrano::base::path;

namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

int fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  return 1;
}

int ok(const std::string& what) {
  std::printf("%s\n", what.c_str());
  return 0;
}

constexpr const char* kChildVar = "VESTRANO_PROBE_CHILD";

// Starts this probe again in mode "nieto" (sleeps a minute), inheriting
// standard output as a program's own child would; its pid.
DWORD startGrandchild() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(exe) + L"\"";
  SetEnvironmentVariableW(L"VESTRANO_PROBE_CHILD", L"nieto");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(si.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return recurse(depth + 1) + pad[0];
}

// RunSelf's child. MODE is the variable's value:
//   eco CODE [HANDLE] ARGS...  each argument in brackets, how many variables
//                   named kChildVar (in any case) it has, the bytes on standard
//                   input, whether HANDLE (a number) is an open file here; exits CODE
//   dormir          starts a grandchild, tells its pid, sleeps a minute
//   violar, desbordar  an access violation, a stack overflow
//   memoria         the job's limits ("trabajo=512 MB memoria cierre
//                   excepciones"), then commits 1 GB: "asignado" (0) or
//                   "sin memoria" (3)
//   mucho           writes 3 MB, exits 7
int childMain(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "eco" && args.size() >= 3) {
    std::string out;
    for (size_t i = 3; i < args.size(); ++i) out += "[" + args[i] + "]\n";
    int entries = 0;
    if (wchar_t* env = GetEnvironmentStringsW()) {
      for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
        entries += _wcsnicmp(e, L"VESTRANO_PROBE_CHILD=", 21) == 0;
      }
      FreeEnvironmentStringsW(env);
    }
    out += "entradas=" + std::to_string(entries) + "\n";
    char b[16];
    DWORD n = 0;
    BOOL read = ::ReadFile(GetStdHandle(STD_INPUT_HANDLE), b, sizeof b, &n, nullptr);
    out += "entrada=" + std::string(read ? std::to_string(n) : "error") + "\n";
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args[2])));
    DWORD flags;
    const bool open = GetHandleInformation(h, &flags) && GetFileType(h) == FILE_TYPE_DISK;
    out += std::string("heredado=") + (open ? "si" : "no") + "\n";
    sys::WriteOut(out);
    return std::atoi(args[1].c_str());
  }
  if (mode == "dormir") {
    sys::WriteOut("nieto=" + std::to_string(startGrandchild()) + "\n");
    Sleep(60000);
    return 0;
  }
  if (mode == "nieto") {
    Sleep(60000);
    return 0;
  }
  if (mode == "violar") *static_cast<volatile int*>(nullptr) = 1;
  if (mode == "desbordar") return recurse(0);
  if (mode == "memoria") {
    // The job it runs in, as the system tells it (wine keeps the limits
    // but does not apply the memory limit).
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    BOOL in_job = FALSE;
    std::string out = "trabajo=no\n";
    if (IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job &&
        QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr)) {
      const DWORD flags = info.BasicLimitInformation.LimitFlags;
      out = "trabajo=" + std::to_string(info.ProcessMemoryLimit >> 20) + " MB" +
            ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) ? " memoria" : "") +
            ((flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) ? " cierre" : "") +
            ((flags & JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION) ? " excepciones" : "") + "\n";
    }
    void* p = VirtualAlloc(nullptr, size_t{1} << 30, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    sys::WriteOut(out + (p != nullptr ? "asignado\n" : "sin memoria\n"));
    return p != nullptr ? 0 : 3;
  }
  if (mode == "mucho") {
    std::string block;
    while (block.size() < 65536) block += "0123456789abcdefghijklmnopqrstuvwxyz\n";
    for (size_t written = 0; written < (size_t{3} << 20); written += block.size()) sys::WriteOut(block);
    return 7;
  }
  return 99;
}

// The child run: MODE MS MB MAX ARGS...; with mode "eco" an inheritable
// handle on a file is open meanwhile, and its number goes as the second
// argument, after the exit code.
int runChild(const std::vector<std::string>& args) {
  const std::string& mode = args[2];
  sys::ChildLimits limits;
  limits.time = std::chrono::milliseconds(std::stoll(args[3]));
  limits.memory_bytes = std::stoull(args[4]) << 20;
  limits.max_output = std::stoull(args[5]);
  std::vector<std::string> child_args(args.begin() + 6, args.end());
  HANDLE leaky = INVALID_HANDLE_VALUE;
  if (mode == "eco" && !child_args.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    leaky = CreateFileW(wide(args[0]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                        OPEN_EXISTING, 0, nullptr);
    if (leaky == INVALID_HANDLE_VALUE) return fail("open: " + sys::SystemErrorText(GetLastError()));
    child_args.insert(child_args.begin() + 1, std::to_string(reinterpret_cast<uintptr_t>(leaky)));
  }
  // The same variable already set, in another case: the child sees one.
  SetEnvironmentVariableW(L"vestrano_probe_child", L"heredado");
  const auto start = std::chrono::steady_clock::now();
  auto end = sys::RunSelf(kChildVar, mode, child_args, limits);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start).count();
  if (leaky != INVALID_HANDLE_VALUE) CloseHandle(leaky);
  if (!end) return fail(end.error().text());
  std::string line = "exited=" + std::to_string(end->exited) + " code=" + std::to_string(end->code) +
                     " timed_out=" + std::to_string(end->timed_out) + " ms=" + std::to_string(ms);
  // A grandchild the child told of must have ended with it.
  if (size_t at = end->out.find("nieto="); at != std::string::npos) {
    DWORD pid = static_cast<DWORD>(std::stoul(end->out.substr(at + 6)));
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    const bool gone = h == nullptr || WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    if (h != nullptr) CloseHandle(h);
    line += std::string(" nieto=") + (gone ? "terminado" : "vivo");
  }
  // Unchanged bytes, not the C runtime's text mode (LF made CRLF).
  sys::WriteOut(line + " how=" + end->how + "\n" + end->out);
  return 0;
}

int moveAfterOpen(const std::string& from, const std::string& to) {
  if (!MoveFileW(wide(from).c_str(), wide(to).c_str())) {
    return fail("move: " + sys::SystemErrorText(GetLastError()));
  }
  return ok("moved");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Args(argc, argv);
  if (auto mode = sys::LookupEnv(kChildVar)) return childMain(*mode, args);
  if (args.size() >= 6 && args[1] == "child") return runChild(args);
  if (args.size() < 3) return fail("usage");
  const std::string& op = args[1];
  if (op == "hold" && args.size() == 5) {
    HANDLE h = CreateFileW(wide(args[2]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("hold: " + sys::SystemErrorText(GetLastError()));
    if (auto err = sys::WriteFileSync(args[4], "", 0644); err.failed()) return fail(err.text());
    Sleep(static_cast<DWORD>(std::stoul(args[3])));
    CloseHandle(h);
    return ok("released");
  }
  if (op == "replace" && (args.size() == 4 || args.size() == 5)) {
    if (args.size() == 5) {
      for (int i = 0; i < 3000 && !sys::Lstat(args[4]); ++i) Sleep(10);
    }
    const DWORD start = GetTickCount();
    if (auto err = sys::ReplaceFile(args[2], args[3]); err.failed()) return fail(err.text());
    return ok("replaced after " + std::to_string(GetTickCount() - start) + " ms");
  }
  if (op == "read-then-move" && args.size() == 4) {
    auto r = sys::Reader::Open(args[2]);
    if (!r) return fail(r.error().text());
    char c;
    if (!r->Read(&c, 1)) return fail("read");
    return moveAfterOpen(args[2], args[3]);
  }
  if (op == "fopen-then-move" && args.size() == 4) {
    FILE* f = _wfopen(wide(args[2]).c_str(), L"rb");
    if (f == nullptr) return fail("fopen");
    int rc = moveAfterOpen(args[2], args[3]);
    std::fclose(f);
    return rc;
  }
  if (op == "private") {
    if (auto err = sys::MakePrivate(args[2]); err.failed()) return fail(err.text());
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(wide(args[2]).c_str(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                     nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fail("GetNamedSecurityInfo: " + sys::SystemErrorText(rc));
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
      return fail("sddl: " + sys::SystemErrorText(GetLastError()));
    }
    std::wstring w(text);
    LocalFree(text);
    LocalFree(sd);
    std::string out(w.begin(), w.end());  // SDDL is ASCII
    return ok(out);
  }
  if (op == "deep") {
    std::string dir = args[2];
    for (int i = 0; dir.size() < 300; ++i) dir = path::Join(dir, "carpeta_exportada_" + std::to_string(i));
    if (auto err = sys::MkdirAll(dir, 0755); err.failed()) return fail(err.text());
    const std::string file = path::Join(dir, "imagen.dcm");
    if (auto err = sys::WriteFileSync(file, "DICM", 0644); err.failed()) return fail(err.text());
    auto list = sys::ListDir(dir);
    if (!list) return fail(list.error().text());
    if (list->size() != 1 || (*list)[0].name != "imagen.dcm") return fail("listed wrong");
    auto st = sys::Lstat(file);
    if (!st) return fail(st.error().text());
    auto data = sys::ReadFile(file);
    if (!data) return fail(data.error().text());
    if (*data != "DICM" || st->size != 4) return fail("read wrong");
    return ok("deep " + std::to_string(file.size()));
  }
  return fail("usage");
}
