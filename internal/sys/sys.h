// The operating system behind one small interface: the process, the console
// and the few file operations that the standard library does not give
// portably. sys_posix.cpp implements it here; sys_windows.cpp on Windows.
// Errors carry the platform's own wording, with the operation and path in
// front ("open /x/y: No such file or directory").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::sys {

using base::Error;
using base::Expected;

// ---- process ----
Expected<std::string> ExecutablePath();    // full path of the running executable
Expected<std::string> HostName();
std::optional<std::string> LookupEnv(const std::string& name);  // nullopt when unset
std::string Getenv(const std::string& name);                    // "" when unset
// The command line's words, program first, as UTF-8. On POSIX they are argv
// unchanged; on Windows they come from the Unicode command line (argv there
// holds the ANSI code page and loses what it cannot show).
std::vector<std::string> Args(int argc, char** argv);

// The system's own text for an error code, in the system's language: on
// Windows a GetLastError or WSAGetLastError code (FormatMessageW), on POSIX
// an errno value (strerror). The one place such texts come from.
std::string SystemErrorText(uint32_t code);

// Limits where the process takes DLLs from to the system folder, before any
// DLL that is loaded late (on its first call) is loaded: a DLL of the same
// name in the program's folder or in the current folder is never taken. On
// Windows without SetDefaultDllDirectories (Windows 7 without KB2533623) the
// current folder is left out at least. Nothing on POSIX. Error "dll: <cause>".
Error LimitLibrarySearch();

// ---- console ----
// Text is UTF-8; on Windows it goes through the console's Unicode API when the
// stream is a console, on POSIX the bytes pass unchanged.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);
// Reads standard input up to and including the first line feed. Returns the
// text read without the LF (and without a CR before it). A read error ends the
// line like the end of input; nullopt when nothing at all was read.
std::optional<std::string> ReadLine();

// Ctrl+C and Ctrl+Break (SIGINT and SIGQUIT on POSIX), taken alike.
// By default the process ends at once with exit code 2. OnInterrupt installs a
// callback run on a thread of its own for every interrupt instead; passing an
// empty function restores the default.
void OnInterrupt(std::function<void()> callback);

// ---- threads ----
// Runs fn on a new thread with a stack of stack_bytes and waits until it has
// returned. For work whose depth of recursion the input decides (DCMTK's
// reader follows nested sequences recursively): the caller knows exactly how
// much stack there is, whatever thread it runs on. Error "hilo: <cause>" when
// the thread cannot be started; fn has then not run.
Error RunOnStack(size_t stack_bytes, const std::function<void()>& fn);

// ---- child processes ----
// How a child run of this same program ended.
struct ChildEnd {
  std::string out;          // what it wrote to standard output (at most limits.max_output bytes)
  bool exited = false;      // it ended by itself; code holds its exit code
  int code = 0;
  bool timed_out = false;   // killed at the time limit
  // Otherwise it was ended by the system: a signal (POSIX), an exception
  // (Windows: an exit code of 0x80000000 and above, an NTSTATUS). how says
  // which, in Spanish ("terminó con el código 3", "terminó por la señal 11
  // (Segmentation fault)", "superó el límite de tiempo de 30 s", "terminó
  // con el código 0xC00000FD"), for every end.
  std::string how;
};
struct ChildLimits {
  std::chrono::milliseconds time{30000};        // killed when still running after this (how: whole s, rounded up)
  // Address space (POSIX), committed memory of the job (Windows): what the
  // child allocates beyond it is refused; how it then ends is its own doing.
  uint64_t memory_bytes = uint64_t{512} << 20;
  size_t max_output = size_t{1} << 20;          // output beyond this is read and dropped
};
// Runs this program's own executable (ExecutablePath) again, with the
// environment variable env_name set to env_value beside the current
// environment, and args after the program's name; no window, standard input
// empty, standard error discarded, no other descriptor or handle of this
// process handed on. Waits until it ends or limits.time has passed (then it
// is killed, with whatever it started); what it leaves running when it ends
// is killed too, and it is killed when this process ends. On Windows 7 a
// process inside a job that allows no breakaway cannot give it a job of its
// own: it then runs without the memory limit. Safe from any thread. Error
// only when the child could not be started at all: "proceso: <cause>".
Expected<ChildEnd> RunSelf(const std::string& env_name, const std::string& env_value,
                           const std::vector<std::string>& args, const ChildLimits& limits);

// ---- files ----
// The form in which a path reaches the system's file calls on Windows, made
// here for every one of them, so that paths longer than 260 characters work:
// an absolute drive path C:\a\b becomes \\?\C:\a\b and a UNC path
// \\srv\share\a becomes \\?\UNC\srv\share\a, with what the system would
// otherwise do to them done first: "/" made "\", "." and ".." elements
// resolved, repeated separators collapsed, an element's one trailing dot and
// the last element's trailing dots and blanks dropped. Paths already in a
// device form (\\?\x, \\.\x, \??\x) and relative ones come back unchanged.
// Pure text work, the same on every platform.
std::string LongPath(std::string_view path);

// ReadFile, Reader::Open and Remove fail with kind base::ErrorKind::kNotFound
// when the path, or a folder on it, does not exist: the one failure their
// callers treat apart. Every other failure carries no kind.

// An open file of the system (a descriptor; a HANDLE on Windows), closed
// when its owner goes; moving hands it over. The classes below hold theirs in one.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(intptr_t h) : h_(h) {}
  OwnedFile(OwnedFile&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
  OwnedFile& operator=(OwnedFile&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, -1);
    }
    return *this;
  }
  ~OwnedFile() { close(); }
  intptr_t get() const { return h_; }
  bool open() const { return h_ != -1; }

 private:
  void close() noexcept;  // per platform
  intptr_t h_ = -1;
};

// The whole content of a file. Errors "open <path>: <cause>", "read <path>: <cause>".
Expected<std::string> ReadFile(const std::string& path);
// A file open for reading, closed when the object goes. On Windows it is
// opened sharing read, write and delete, so that the program that saved it
// may still rename or delete it while it is read.
class Reader {
 public:
  // Error "open <path>: <cause>".
  static Expected<Reader> Open(const std::string& path);
  // Up to n bytes into buf; 0 at the end of the file. Error "read <path>: <cause>".
  Expected<size_t> Read(char* buf, size_t n);
  // The file's size when it was opened. Error "stat <path>: <cause>".
  Expected<int64_t> Size();
  // The next Read starts offset bytes from the file's start. Error "seek <path>: <cause>".
  Error Seek(int64_t offset);

 private:
  OwnedFile handle_;
  std::string path_;
};
// Whether a text file ends in anything but a line feed: a line cut short by
// a full disk, which the next append must not run on. An empty file, one
// that cannot be read and one that is no regular file count as whole.
bool CutShort(const std::string& path);
// Gives a folder (and what it will hold) or a file permissions for the
// system and administrators only: on Windows a protected DACL with full
// control for SYSTEM and Administrators and nobody else; on POSIX nothing
// (the modes given when files are written already say it).
// Error "permisos <path>: <cause>".
Error MakePrivate(const std::string& path);
// Creates the folder path and the missing folders above it, each with
// permission perm whatever the umask (where the file system keeps
// permissions); existing folders are left as they are. An existing path that
// is no folder is an error. Errors "mkdir <path>: <cause>" name the folder that failed.
Error MkdirAll(const std::string& path, unsigned perm);
// Deletes a file, a link, or an empty folder. Error "remove <path>: <cause>".
Error Remove(const std::string& path);

// A file open for appending, closed when the object goes. Every Write goes
// to the file's end at once (nothing is held back in a buffer).
class AppendFile {
 public:
  // Opens path, creating it when missing with permission perm whatever the
  // umask (where the file system keeps permissions); *created (when not
  // null) tells whether it did. Error "open <path>: <cause>".
  static Expected<AppendFile> Open(const std::string& path, unsigned perm, bool* created = nullptr);
  // Writes all of data. Error "write <path>: <cause>"; the file stays usable.
  Error Write(std::string_view data);

 private:
  OwnedFile handle_;
  std::string path_;
};

// Writes data to path (created or truncated, permission perm where the platform
// has permissions), flushes it to stable storage and closes it.
Error WriteFileSync(const std::string& path, std::string_view data, unsigned perm);
// Flushes an existing file's content to stable storage.
Error SyncFile(const std::string& path);
// Renames from over to, replacing an existing file (MoveFileEx REPLACE_EXISTING on Windows).
Error Rename(const std::string& from, const std::string& to);
// Moves a whole, flushed temporary file over target: the one way a file is
// replaced. On Windows a target held open for a moment by another program
// (an antivirus, an indexer) is waited for before anything else is tried, and
// the target is never left missing while tmp is whole. Error from the last
// rename tried ("rename <from> <to>: <cause>").
Error ReplaceFile(const std::string& tmp, const std::string& target);
Error Chmod(const std::string& path, unsigned perm);

enum class EntryKind { kFile, kDir, kLink, kOther };
struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;  // a symbolic link or junction is kLink, never followed
};
// Entries of one folder, without "." and "..", in no particular order.
Expected<std::vector<DirEntry>> ListDir(const std::string& path);

struct FileInfo {
  EntryKind kind = EntryKind::kOther;
  int64_t size = 0;
  base::Time mod_time;
};
Expected<FileInfo> Lstat(const std::string& path);  // does not follow a final link
Expected<FileInfo> Stat(const std::string& path);   // follows links

// An exclusive lock on a file, held while the object lives; released by the
// system when the process dies.
class FileLock {
 public:
  // Takes the lock without waiting. Error "open <path>: <cause>" when the
  // file cannot be opened; "lock <path>: <cause>", of kind
  // base::ErrorKind::kLocked, when the lock cannot be taken (another process
  // holds it).
  static Expected<FileLock> TryLock(const std::string& path);

 private:
  OwnedFile handle_;
};

}  // namespace vestrano::sys
