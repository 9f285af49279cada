// MachineLock on POSIX: a file in /tmp, the one folder that every user of
// the machine may create files in, locked with flock.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sys/sys.h"

namespace vestrano::sys {

namespace {

constexpr const char* kLockDir = "/tmp";

Error lockError(const std::string& name, int err, base::ErrorKind kind = base::ErrorKind::kNone) {
  return Error("lock " + name + ": " + SystemErrorText(static_cast<uint32_t>(err)), kind);
}

int openNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lock file, found or made. Read access is enough for flock, so a file
// made by another user (readable by all) serves every agent; and opening an
// existing file never asks to create it, which /tmp refuses for other
// users' files where protected_regular is set.
int openLockFile(const std::string& path) {
  for (int round = 0; round < 3; ++round) {
    int fd = openNoIntr(path.c_str(), O_RDONLY);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = openNoIntr(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      (void)::fchmod(fd, 0644);  // the umask off: readable by every agent
      return fd;
    }
    if (errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Expected<MachineLock> MachineLock::TryLock(const std::string& name) {
  if (!validName(name)) return base::Fail(lockError(name, EINVAL));
  const std::string path = std::string(kLockDir) + "/" + name + ".lock";
  int fd = openLockFile(path);
  if (fd < 0) return base::Fail(lockError(name, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(lockError(name, err, err == EWOULDBLOCK ? base::ErrorKind::kLocked
                                                              : base::ErrorKind::kNone));
  }
  MachineLock lock;
  lock.handle_ = OwnedFile(fd);
  return lock;
}

}  // namespace vestrano::sys
