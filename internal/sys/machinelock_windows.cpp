// MachineLock on Windows: a named mutex in the Global\ namespace, which
// every session sees. The mutex is never waited for: that it exists is the
// lock, and it goes with the last handle, when its holder ends.
#include <windows.h>

#include "internal/sys/sys.h"

namespace vestrano::sys {

namespace {

Error lockError(const std::string& name, DWORD err, base::ErrorKind kind = base::ErrorKind::kNone) {
  return Error("lock " + name + ": " + SystemErrorText(err), kind);
}

}  // namespace

Expected<MachineLock> MachineLock::TryLock(const std::string& name) {
  if (!validName(name)) return base::Fail(lockError(name, ERROR_INVALID_NAME));
  // The name is plain ASCII: each character widens as it is.
  std::wstring wname = L"Global\\";
  for (char c : name) wname += static_cast<wchar_t>(c);
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  const DWORD err = GetLastError();
  if (h == nullptr) {
    // A mutex made by an agent of another account (the service, as
    // LocalSystem) exists all the same when this one may not open it.
    return base::Fail(lockError(name, err, err == ERROR_ACCESS_DENIED ? base::ErrorKind::kLocked
                                                                      : base::ErrorKind::kNone));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return base::Fail(lockError(name, err, base::ErrorKind::kLocked));
  }
  MachineLock lock;
  lock.handle_ = OwnedFile(reinterpret_cast<intptr_t>(h));
  return lock;
}

}  // namespace vestrano::sys
