#include <windows.h>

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
  // Without it, at least the current folder leaves the search order.
  if (!SetDllDirectoryW(L"")) {
    return Error("dll: SetDllDirectory: " + SystemErrorText(GetLastError()));
  }
  return Error();
}

}  // namespace vestrano::sys
