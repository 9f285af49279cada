#include <windows.h>
#include <delayimp.h>

#include <string>
#include <string_view>

#include "internal/sys/sys.h"

namespace vestrano::sys {

Error LimitLibrarySearch() {
  // SetDefaultDllDirectories exists from Windows 8, and on Windows 7 with
  // KB2533623 only: looked up, not imported, so the program still starts
  // without it.
  using SetDefaultFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set_default = kernel == nullptr
                         ? nullptr
                         : reinterpret_cast<SetDefaultFn>(reinterpret_cast<void (*)()>(
                               GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (set_default != nullptr) {
    if (!set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      return Error("dll: SetDefaultDllDirectories: " + SystemErrorText(GetLastError()));
    }
    return Error();
  }
  // Without it, at least the current folder leaves the search order. The
  // program's own folder stays in it: the DLLs loaded late are taken by
  // their full path in the system folder instead (below).
  if (!SetDllDirectoryW(L"")) {
    return Error("dll: SetDllDirectory: " + SystemErrorText(GetLastError()));
  }
  return Error();
}

namespace {

// The full path of a DLL of the system folder, or "" when name is no bare
// file name.
std::wstring systemDllPath(std::string_view name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return {};
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring path(dir, n);
  if (path.back() != L'\\') path += L'\\';
  for (char c : name) path += static_cast<wchar_t>(static_cast<unsigned char>(c));  // ASCII names
  return path;
}

// The delay-load helper asks before it loads a DLL on its first call: the
// DLL is loaded here by its full path in the system folder, and what it
// needs itself is looked up from there too. Whatever the search order is
// (Windows 7 without SetDefaultDllDirectories searches the program's folder
// first), a DLL of the same name beside the program is never taken. When the
// system's own cannot be loaded, the helper is not left to search for it: the
// failure is raised as the helper raises its own.
FARPROC WINAPI loadFromSystemFolder(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  const std::wstring path = systemDllPath(info->szDll);
  HMODULE module = path.empty() ? nullptr
                                : LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    info->dwLastError = path.empty() ? ERROR_INVALID_NAME : GetLastError();
    ULONG_PTR args[1] = {reinterpret_cast<ULONG_PTR>(info)};
    RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, args);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

}  // namespace vestrano::sys

// The hook that mingw-w64's delay-load helper (__delayLoadHelper2) calls;
// this definition takes the place of the runtime's empty one.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = vestrano::sys::loadFromSystemFolder;
}
