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
// Called first by a child run: a crash of the child ends it at once, without
// an error dialog waiting on screen (on Windows, also where no job could be
// made to say so; SetErrorMode). Nothing on POSIX.
void QuietCrashes();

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

// ReadFile, Reader::Open, Remove, Lstat and Stat fail with kind
// base::ErrorKind::kNotFound when the path, or a folder on it, does not
// exist: the one failure their callers treat apart. Every other failure
// carries no kind.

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
// Whether path already has what MakePrivate gives it: on Windows a protected
// DACL whose every entry allows SYSTEM or Administrators (for a folder, also
// what it holds); false when that cannot be read. On POSIX always true.
bool IsPrivate(const std::string& path);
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
// Moves the file from over to, replacing a file of that name: one move,
// never a deletion. On Windows the move is written through to the disk, and a
// target held open for a moment by another program (an antivirus, an
// indexer) is waited for, about two seconds. The move step of TwinWriter.
// Error "rename <from> <to>: <cause>".
Error ReplaceFile(const std::string& from, const std::string& to);
Error Chmod(const std::string& path, unsigned perm);

// ---- replacing a file whole ----
// The one way a file is given new content (the state file, config.ini, the
// spool files): the content goes into a temporary twin beside the file, is
// flushed to stable storage, and the twin is moved over the file. A reader
// finds the old content or the new one, whole; one that finds the file
// missing may fall back to the twin (the state file and config.ini do).
//
// No step destroys the only whole copy. A move over the file that is refused
// (a folder in the way; on Windows a file that another program holds) is
// tried once more after deleting the file, but only once the twin holds the
// new content whole: on Windows 7 and 8.1 a file held open by a program that
// shares delete keeps its name until that program lets go, the second move
// fails as well, the file then vanishes, and the twin alone holds the
// content. So a twin that is already there as a file is never written into:
// the next content goes into a second twin (the twin's name with "2"
// appended), which is moved over the file, or over the twin when the file
// still refuses it; the delete-and-move fallback follows as above. Once the
// file holds the new content, what is left under either twin name goes.
struct TwinOptions {
  unsigned perm = 0644;         // of the new file, where the platform keeps permissions
  std::string suffix = ".tmp";  // the twin is named target + suffix
  // The two steps that another program can refuse, put in by tests: a move
  // over a file (empty: ReplaceFile) and the deletion of the target (empty:
  // Remove; a kNotFound failure counts as done).
  std::function<Error(const std::string& from, const std::string& to)> move = nullptr;
  std::function<Error(const std::string& path)> remove = nullptr;
};

// A new content for one file, written a piece at a time into its twin and
// moved into place by Commit. One writer per file at a time. Dropped without
// a successful Commit, the file it was writing goes and the target stays as
// it was; a Commit that fails leaves the files as described above.
class TwinWriter {
 public:
  // Creates the twin afresh (or the second twin, truncated; see above).
  // Error "open <path>: <cause>", naming the file it could not create (a
  // folder in the way of the twin is such a failure).
  static Expected<TwinWriter> Open(const std::string& target, TwinOptions options = {});
  // Appends data. Error "write <path>: <cause>".
  Error Write(std::string_view data);
  // Flushes the content to stable storage and moves it into place. Errors
  // "sync <path>: <cause>", then those of the last move or deletion tried.
  // The writer is finished afterwards, whatever the result.
  Error Commit();

  TwinWriter(TwinWriter&& o) noexcept;
  TwinWriter& operator=(TwinWriter&& o) noexcept;
  ~TwinWriter();

 private:
  TwinWriter() = default;
  void abandon() noexcept;
  Error move(const std::string& from, const std::string& to) const;
  // Per platform: path made afresh with perm (exclusive: it must not
  // exist; otherwise one that exists is truncated), then written and flushed.
  static Expected<OwnedFile> create(const std::string& path, unsigned perm, bool exclusive);
  static Error writeAll(const OwnedFile& f, const std::string& path, std::string_view data);
  static Error flush(const OwnedFile& f, const std::string& path);

  TwinOptions options_;
  std::string target_, twin_, second_;
  std::string path_;  // the file being written: twin_ or second_
  OwnedFile file_;
  bool pending_ = false;  // written to, neither committed nor dropped
};

// The whole of data through a TwinWriter.
Error ReplaceContent(const std::string& target, std::string_view data, TwinOptions options = {});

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

// ---- machine-wide locks ----
// A lock that every process of the machine sees, whoever runs it: on Windows
// a named mutex in the Global\ namespace (the service as LocalSystem and a
// console as the operator, without administrator rights, in any session); on
// POSIX a file in /tmp locked with flock. Held while the object lives;
// released by the system when the process dies. The lock's file is left in
// place.
class MachineLock {
 public:
  // Takes the lock called name (letters, digits, "-", "_" and "."; at most
  // 200 characters) without waiting. Error "lock <name>: <cause>", of kind
  // base::ErrorKind::kLocked, when another holder has it (on Windows also
  // when the object exists but this process may not open it); any other
  // failure "lock <name>: <cause>" without a kind.
  static Expected<MachineLock> TryLock(const std::string& name);

 private:
  static bool validName(const std::string& name);  // as TryLock's comment says
  OwnedFile handle_;
};

}  // namespace vestrano::sys
