#include <windows.h>

#include "internal/sys/sys.h"

namespace vestrano::sys {

namespace {

DWORD WINAPI runTask(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

Error RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  // The size is reserved, not committed: pages are committed as the stack grows.
  HANDLE thread = CreateThread(nullptr, stack_bytes, runTask, const_cast<std::function<void()>*>(&fn),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return Error("hilo: no se pudo crear (código " + std::to_string(GetLastError()) + ")");
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return Error();
}

}  // namespace vestrano::sys
