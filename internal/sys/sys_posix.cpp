/*
 * Implements the sys.h interface with POSIX calls, retrying each call that EINTR can cut short and
 * turning errno into "op path: cause" errors, with ENOENT (and, for Reader::Open, ENOTDIR) marked
 * kNotFound. Every descriptor is opened close-on-exec and, once wrapped in an OwnedFile, is closed
 * when its owner goes. At static initialization a SIGINT and SIGQUIT handler is installed that
 * calls _exit(2). OnInterrupt can instead create a pipe and a detached thread, so the handler only
 * writes a byte and the thread runs the callback. The TwinWriter steps given here are create,
 * write and fsync, and ReplaceFile is a plain rename.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/path.h"
#include "internal/sys/sys.h"

#include "internal/sys/line.h"

namespace vestrano::sys {

namespace {

// The text is copied into the returned string before buf goes out of scope.
std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// "op path: cause", the platform's wording.
Error pathError(std::string_view op, const std::string& path, int err,
                base::ErrorKind kind = base::ErrorKind::kNone) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text), kind);
}

// Overloaded with kindOf(mode_t) below: this one only says whether a failure counts as kNotFound.
base::ErrorKind kindOf(bool missing) {
  return missing ? base::ErrorKind::kNotFound : base::ErrorKind::kNone;
}

// O_CLOEXEC is added to every open, so no descriptor opened here passes to a program started by
// exec. An open cut short by a signal is repeated rather than reported. mode only matters with
// O_CREAT.
int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  // write may take fewer bytes than asked: the written prefix is dropped and the rest tried again.
  // Empty data returns true without any call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sockets, pipes and devices become kOther. kLink only appears when the stat did not follow the
// link.
EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDir;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  const int64_t secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  // The local offset is taken for that very second, so a time on the other side of a
  // daylight-saving change gets its own offset.
  info.mod_time = base::Time::FromUnix(secs, st.st_mtim.tv_nsec, base::LocalOffset(secs));
  return info;
}

// ---- interrupts ----
// The signal handler either ends the process (no callback) or writes one
// byte into a pipe that a thread of its own reads, running the callback.

std::mutex g_interrupt_mu;
// The loop thread copies it under the mutex, so OnInterrupt may replace it while a callback runs.
std::function<void()> g_callback;             // guarded by g_interrupt_mu
// Read by the signal handler, hence volatile sig_atomic_t. It is 1 only when a callback is set and
// the thread is running.
volatile sig_atomic_t g_use_callback = 0;
// [0] is read by interruptLoop and [1] is written by the handler. Both stay -1 until OnInterrupt
// creates the pipe.
int g_pipe[2] = {-1, -1};
// The thread is started at most once and is never stopped. Later callbacks reuse it.
bool g_thread_started = false;                // guarded by g_interrupt_mu

extern "C" void onSignal(int) {
  // Only _exit and write are called here, as a signal handler permits. errno is saved because the
  // interrupted code may be about to read it.
  if (!g_use_callback || g_pipe[1] < 0) _exit(2);
  int saved = errno;
  char b = 1;
  ssize_t ignored = ::write(g_pipe[1], &b, 1);  // a full pipe already holds a pending interrupt
  (void)ignored;
  errno = saved;
}

void installHandler() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes slow calls where the system can. The EINTR loops in this file cover the
  // calls it does not restart.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
}

// Each byte is one interrupt, so three bytes read at once run the callback three times. The
// callback runs outside the lock, so it may itself call OnInterrupt without deadlock.
void interruptLoop() {
  char buf[64];
  while (true) {
    ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      std::function<void()> cb;
      {
        std::lock_guard<std::mutex> lock(g_interrupt_mu);
        cb = g_callback;
      }
      if (cb) cb();
    }
  }
}

// Ctrl+C ends the process with exit code 2 from the start, before any
// OnInterrupt call.
const bool g_default_installed = (installHandler(), true);

}  // namespace

// ---- process ----

Expected<std::string> ExecutablePath() {
  // readlink neither adds a NUL nor reports truncation. A result as long as the buffer may be cut,
  // so the buffer doubles (256, 512, ...) until the result is shorter.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(pathError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> HostName() {
  char buf[256] = {};
  // One byte is kept back and the buffer starts zeroed, so even a cut-off name ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(Error("gethostname: " + errnoText(errno)));
  }
  return std::string(buf);
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

// The argc words of argv are taken as bytes, unchanged.
std::vector<std::string> Args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// ---- console ----

void WriteOut(std::string_view text) { writeAll(1, text); }

// The result of writeAll is not looked at, so a failed write goes unreported.
void WriteErr(std::string_view text) { writeAll(2, text); }

std::optional<std::string> ReadLine() {
  // One byte at a time, so nothing after the line feed is taken from the
  // input: a later reader (or a child process) finds it there.
  return AssembleLine<std::string>([](char& c) -> int {
    for (;;) {
      // One read of one byte. Returns 1 for a byte, 0 at the end of input and -1 on error, as
      // AssembleLine takes them.
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<int>(n);
    }
  });
}

void OnInterrupt(std::function<void()> callback) {
  (void)g_default_installed;
  std::lock_guard<std::mutex> lock(g_interrupt_mu);
  // If pipe2 fails, g_thread_started stays false and g_use_callback stays 0. Ctrl+C then keeps its
  // default of _exit(2).
  if (callback && !g_thread_started) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      g_pipe[0] = g_pipe[1] = -1;
    } else {
      int flags = ::fcntl(g_pipe[1], F_GETFL);
      ::fcntl(g_pipe[1], F_SETFL, flags | O_NONBLOCK);
      std::thread(interruptLoop).detach();
      g_thread_started = true;
    }
  }
  g_callback = std::move(callback);
  // An empty callback sets this to 0, which restores _exit(2). The thread then waits idle on the
  // pipe.
  g_use_callback = (g_callback && g_thread_started) ? 1 : 0;
  installHandler();
}

// ---- files ----

Error WriteFileSync(const std::string& path, std::string_view data, unsigned perm) {
  // perm applies only when the file is created, and the umask still reduces it, as no fchmod
  // follows. fsync comes before close, and close's own error is reported too.
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(perm));
  if (fd < 0) return pathError("open", path, errno);
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return pathError("write", path, err);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return pathError("sync", path, err);
  }
  if (::close(fd) != 0) return pathError("close", path, errno);
  return Error();
}

Error SyncFile(const std::string& path) {
  // fsync flushes the file whichever way its descriptor was opened, so read-only is enough.
  // close's result is ignored.
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return pathError("open", path, errno);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return pathError("sync", path, err);
  }
  ::close(fd);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + from + " " + to + ": " + errnoText(errno));
  }
  return Error();
}

Error Chmod(const std::string& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return pathError("chmod", path, errno);
  return Error();
}

Expected<std::vector<DirEntry>> ListDir(const std::string& path) {
  // O_DIRECTORY makes a path that is not a folder fail here. After fdopendir succeeds, closedir
  // closes fd, so it is never closed separately.
  int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Fail(pathError("open", path, err));
  }
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on error. Only a non-zero errno tells them apart.
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return base::Fail(pathError("readdirent", path, err));
      }
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    switch (de->d_type) {
      case DT_REG: e.kind = EntryKind::kFile; break;
      case DT_DIR: e.kind = EntryKind::kDir; break;
      case DT_LNK: e.kind = EntryKind::kLink; break;
      // Some file systems leave d_type unknown. fstatat on the folder's descriptor, without
      // following links, fills it in. A stat failure other than ENOENT leaves kOther.
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          e.kind = kindOf(st.st_mode);
        } else if (errno == ENOENT) {
          continue;  // gone since it was listed
        }
        break;
      }
      default: e.kind = EntryKind::kOther; break;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  return entries;
}

Expected<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    return base::Fail(pathError("lstat", path, err, kindOf(err == ENOENT)));
  }
  return infoOf(st);
}

Expected<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return base::Fail(pathError("stat", path, err, kindOf(err == ENOENT)));
  }
  return infoOf(st);
}

Expected<std::string> ReadFile(const std::string& path) {
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) {
    int err = errno;
    return base::Fail(pathError("open", path, err, kindOf(err == ENOENT)));
  }
  std::string data;
  struct stat st;
  // The reserve is only a hint, and only for regular files. Reading goes on until read returns 0,
  // so a file that grows meanwhile is read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- reader ----

void OwnedFile::close() noexcept {
  if (h_ >= 0) ::close(static_cast<int>(h_));  // closing a lock's file releases the lock
  // Reset to -1 so a later close, or the destructor after a move-assignment, never closes a reused
  // number.
  h_ = -1;
}

Expected<Reader> Reader::Open(const std::string& path) {
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR also counts as missing: an element of the path is a file rather than a folder.
    return base::Fail(pathError("open", path, err, kindOf(err == ENOENT || err == ENOTDIR)));
  }
  Reader r;
  r.handle_ = OwnedFile(fd);
  r.path_ = path;
  return r;
}

Expected<size_t> Reader::Read(char* buf, size_t n) {
  while (true) {
    // A single read, which may return fewer than n bytes.
    ssize_t got = ::read(static_cast<int>(handle_.get()), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(pathError("read", path_, errno));
  }
}

Expected<int64_t> Reader::Size() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return base::Fail(pathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Error Reader::Seek(int64_t offset) {
  // An offset past the end is accepted by lseek. The next Read then returns 0.
  if (::lseek(static_cast<int>(handle_.get()), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return pathError("seek", path_, errno);
  }
  return Error();
}

std::string SystemErrorText(uint32_t code) { return errnoText(static_cast<int>(code)); }

Error MakePrivate(const std::string&) { return Error(); }

bool IsPrivate(const std::string&) { return true; }

Error ReplaceFile(const std::string& from, const std::string& to) { return Rename(from, to); }

// ---- twin writer ----

Expected<OwnedFile> TwinWriter::create(const std::string& path, unsigned perm, bool exclusive) {
  // With O_EXCL, an existing name fails with EEXIST, even a link to nowhere. fchmod then removes
  // the umask's effect: perm 0644 under umask 077 would otherwise end as 0600.
  const int how = exclusive ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
  int fd = openRetry(path.c_str(), O_WRONLY | how, static_cast<mode_t>(perm));
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  ::fchmod(fd, static_cast<mode_t>(perm));  // as in MkdirAll: the umask off, failure harmless
  return OwnedFile(fd);
}

Error TwinWriter::writeAll(const OwnedFile& f, const std::string& path, std::string_view data) {
  if (!sys::writeAll(static_cast<int>(f.get()), data)) return pathError("write", path, errno);
  return Error();
}

Error TwinWriter::flush(const OwnedFile& f, const std::string& path) {
  if (::fsync(static_cast<int>(f.get())) != 0) return pathError("sync", path, errno);
  return Error();
}

// stat follows links, so a link to a folder counts as an existing folder.
Error MkdirAll(const std::string& path, unsigned perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // The recursion stops once base::path::Dir gives back the cleaned path itself.
  if (const std::string parent = base::path::Dir(path); parent != base::path::Clean(path)) {
    if (Error err = MkdirAll(parent, perm); err.failed()) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();  // made meanwhile
    return pathError("mkdir", path, err);
  }
  // mkdir took the umask off: set the mode asked for. A file system without
  // permissions refuses, which changes nothing for the folder's use.
  ::chmod(path.c_str(), static_cast<mode_t>(perm));
  return Error();
}

Error Remove(const std::string& path) {
  if (::remove(path.c_str()) == 0) return Error();  // unlink, or rmdir for a folder
  int err = errno;
  return pathError("remove", path, err, kindOf(err == ENOENT));
}

// ---- append ----

Expected<AppendFile> AppendFile::Open(const std::string& path, unsigned perm, bool* created) {
  // Made here, or found: tried in turn, as another process may create or
  // delete the file in between (a few rounds, for a link to nowhere exists
  // and is missing at once).
  int fd = -1;
  bool made = false;
  // Tries to create first, then to open the existing file. If that open gives ENOENT, the file
  // vanished in between and the round repeats. A link to nowhere gives EEXIST then ENOENT every
  // round, so after the third round it fails "open path: ...".
  for (int round = 0; fd < 0; ++round) {
    fd = openRetry(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
    if (fd >= 0) {
      made = true;
      break;
    }
    if (errno != EEXIST) return base::Fail(pathError("open", path, errno));
    fd = openRetry(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 && (errno != ENOENT || round == 2)) return base::Fail(pathError("open", path, errno));
  }
  // An existing file keeps its mode. Only a file made here gets perm.
  if (made) ::fchmod(fd, static_cast<mode_t>(perm));  // as in MkdirAll: the umask off, failure harmless
  if (created != nullptr) *created = made;
  AppendFile file;
  file.handle_ = OwnedFile(fd);
  file.path_ = path;
  return file;
}

Error AppendFile::Write(std::string_view data) {
  // A default or moved-from AppendFile holds no descriptor and reports EBADF without calling
  // write.
  if (!handle_.open()) return pathError("write", path_, EBADF);
  if (!writeAll(static_cast<int>(handle_.get()), data)) return pathError("write", path_, errno);
  return Error();
}

// ---- lock ----

Expected<FileLock> FileLock::TryLock(const std::string& path) {
  // The file is created with 0644, reduced by the umask. The flock lock lasts until OwnedFile
  // closes the descriptor. Any flock failure that is not EINTR is given kind kLocked.
  int fd = openRetry(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(pathError("lock", path, err, base::ErrorKind::kLocked));
  }
  FileLock lock;
  lock.handle_ = OwnedFile(fd);
  return lock;
}

}  // namespace vestrano::sys
