// A small Windows program for dll_test.py. It calls GetNumberOfInterfaces of
// iphlpapi.dll, a system DLL that is no KnownDLL, loaded late on that first
// call as the program loads its own (see cmake/mingw-delayload.cmake), after
// leaving the DLL search order as the first argument says:
//   none      as it is: the program's own folder is searched first
//   fallback  SetDllDirectoryW(L""), what sys::LimitLibrarySearch does where
//             SetDefaultDllDirectories is missing (Windows 7 without KB2533623)
//   limit     sys::LimitLibrarySearch
//   direct    no late load: LoadLibraryW(L"iphlpapi.dll") as it is, to show
//             that a DLL beside the program would be taken
// Prints the full path of the iphlpapi.dll loaded and the count the call
// gave, and exits 0; or prints the failure and exits 1.
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/sys/sys.h"

namespace sys = vestrano::sys;

namespace {

int fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  return 1;
}

std::string loadedFrom(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD n = module == nullptr ? 0 : GetModuleFileNameW(module, path, MAX_PATH);
  std::string out;
  for (DWORD i = 0; i < n; ++i) out += static_cast<char>(path[i] < 128 ? path[i] : '?');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Args(argc, argv);
  if (args.size() != 2) return fail("usage");
  const std::string& mode = args[1];
  if (mode == "direct") {
    HMODULE m = LoadLibraryW(L"iphlpapi.dll");
    if (m == nullptr) return fail("LoadLibrary: " + sys::SystemErrorText(GetLastError()));
    using CountFn = DWORD(WINAPI*)(PDWORD);
    auto count_fn = reinterpret_cast<CountFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(m, "GetNumberOfInterfaces")));
    DWORD count = 0;
    if (count_fn == nullptr || count_fn(&count) != NO_ERROR) return fail("GetNumberOfInterfaces");
    std::printf("%s %lu\n", loadedFrom(m).c_str(), static_cast<unsigned long>(count));
    return 0;
  }
  if (mode == "fallback") {
    if (!SetDllDirectoryW(L"")) return fail("SetDllDirectory: " + sys::SystemErrorText(GetLastError()));
  } else if (mode == "limit") {
    if (auto err = sys::LimitLibrarySearch(); err.failed()) return fail(err.text());
  } else if (mode != "none") {
    return fail("usage");
  }
  DWORD count = 0;
  if (GetNumberOfInterfaces(&count) != NO_ERROR) return fail("GetNumberOfInterfaces");
  std::printf("%s %lu\n", loadedFrom(GetModuleHandleW(L"iphlpapi.dll")).c_str(),
              static_cast<unsigned long>(count));
  return 0;
}
