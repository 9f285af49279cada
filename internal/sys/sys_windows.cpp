#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>    // SetNamedSecurityInfoW
#include <sddl.h>      // ConvertStringSecurityDescriptorToSecurityDescriptorW
#include <shellapi.h>  // CommandLineToArgvW
// windows.h maps ReplaceFile to ReplaceFileA/W, which would give our
// sys::ReplaceFile another name here than in its callers.
#undef ReplaceFile

#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal/base/path.h"
#include "internal/sys/sys.h"

#include "internal/sys/line.h"

namespace vestrano::sys {

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// Every path handed to a file call goes through here (see LongPath).
std::wstring widePath(const std::string& path) { return wide(LongPath(path)); }

// The system's own text for an error code, in the system's language.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "Winapi error #" + std::to_string(code);
  std::wstring w(buf, n);
  LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  return utf8(w);
}

}  // namespace

std::string SystemErrorText(uint32_t code) { return errorText(code); }

namespace {

Error pathError(std::string_view op, const std::string& path, DWORD code,
                base::ErrorKind kind = base::ErrorKind::kNone) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errorText(code);
  return Error(std::move(text), kind);
}

constexpr int64_t kUnixToFileTime = 11644473600;  // seconds from 1601 to 1970

base::Time timeOf(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  const int64_t ticks = static_cast<int64_t>(u.QuadPart);  // 100 ns since 1601
  const int64_t secs = ticks / 10'000'000 - kUnixToFileTime;
  const int64_t nanos = (ticks % 10'000'000) * 100;
  return base::Time::FromUnix(secs, nanos, base::LocalOffset(secs));
}

// Symbolic links and junctions count as links; other reparse points (cloud
// placeholders, deduplicated files) are the files or folders they stand for.
bool isLinkTag(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

EntryKind kindOf(DWORD attrs, DWORD tag) {
  if (isLinkTag(attrs, tag)) return EntryKind::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDir;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kFile;
}

void writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = wide(text);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      DWORD written = 0;
      if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// ---- interrupts ----

std::mutex g_interrupt_mu;
std::function<void()> g_callback;  // guarded by g_interrupt_mu
std::atomic<uint64_t> g_interrupts{0};  // Ctrl+C and Ctrl+Break taken so far

BOOL WINAPI onCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ++g_interrupts;
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lock(g_interrupt_mu);
    cb = g_callback;
  }
  if (!cb) ExitProcess(2);
  cb();  // the system runs this handler on a thread of its own
  return TRUE;
}

// Ctrl+C ends the process with exit code 2 from the start, before any
// OnInterrupt call.
const bool g_default_installed = SetConsoleCtrlHandler(onCtrl, TRUE) != 0;

bool hasCallback() {
  std::lock_guard<std::mutex> lock(g_interrupt_mu);
  return static_cast<bool>(g_callback);
}

// A console read that Ctrl+C cuts short comes back before the system has
// started the handler's thread: waits up to a second for the handler to
// count an interrupt taken after `before`.
bool interruptedSince(uint64_t before) {
  for (int waited = 0; waited < 1000; waited += 10) {
    if (g_interrupts != before) return true;
    Sleep(10);
  }
  return g_interrupts != before;
}

// The one way a file is opened for reading: sharing read, write and delete,
// so that the modality that saved a capture may still rename or delete it
// while it is read.
HANDLE openForRead(const std::string& path) {
  return CreateFileW(widePath(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

HANDLE openForWrite(const std::string& path, DWORD disposition, DWORD attrs) {
  return CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     attrs, nullptr);
}

base::ErrorKind missingKind(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? base::ErrorKind::kNotFound
                                                                      : base::ErrorKind::kNone;
}

Expected<FileInfo> statHandle(const std::string& op, const std::string& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // needed to open folders
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return base::Fail(pathError(op, path, err, missingKind(err)));
  }
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return base::Fail(pathError(op, path, err));
  }
  DWORD tag = 0;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) {
      tag = ti.ReparseTag;
    }
  }
  CloseHandle(h);
  FileInfo info;
  info.kind = kindOf(bh.dwFileAttributes, follow ? 0 : tag);
  info.size = (static_cast<int64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info.mod_time = timeOf(bh.ftLastWriteTime);
  return info;
}

}  // namespace

// ---- process ----

Expected<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(Error("GetModuleFileName: " + errorText(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      return utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> HostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring buf(n + 1, L'\0');
  n = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return base::Fail(Error("GetComputerNameEx: " + errorText(GetLastError())));
  }
  buf.resize(n);
  return utf8(buf);
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const std::wstring wname = wide(name);
  std::wstring buf(256, L'\0');
  while (true) {
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return utf8(buf);
    }
    buf.resize(n);  // n is the size needed, terminating zero included
  }
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

std::vector<std::string> Args(int argc, char** argv) {
  int n = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(utf8(words[i]));
  LocalFree(words);
  return args;
}

// ---- console ----

void WriteOut(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }

void WriteErr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

std::optional<std::string> ReadLine() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // Whole UTF-16 text first, converted once, so a surrogate pair split
    // between two reads still makes one character.
    bool at_start = true;
    auto line = AssembleLine<std::wstring>([&](wchar_t& c) -> int {
      for (;;) {
        const uint64_t before = g_interrupts;
        DWORD got = 0;
        const bool ok = ReadConsoleW(h, &c, 1, &got, nullptr) != 0;
        if (ok && got > 0) break;
        if (!ok && GetLastError() != ERROR_OPERATION_ABORTED) return -1;
        if (!interruptedSince(before)) return ok ? 0 : -1;
        // Ctrl+C cut the read short; the handler ends the process (exit 2,
        // no message) or has run the callback, after which the read goes on.
        if (!hasCallback()) ExitProcess(2);
      }
      if (c == 0x1A && at_start) return 0;  // Ctrl+Z at the start of a line: end of input
      at_start = false;
      return 1;
    });
    if (!line) return std::nullopt;
    return utf8(*line);
  }
  // One byte at a time, so nothing after the line feed is taken from the input.
  return AssembleLine<std::string>([&](char& c) -> int {
    DWORD got = 0;
    if (!::ReadFile(h, &c, 1, &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // a closed writer is the end of input
    }
    return got == 0 ? 0 : 1;
  });
}

void OnInterrupt(std::function<void()> callback) {
  (void)g_default_installed;
  std::lock_guard<std::mutex> lock(g_interrupt_mu);
  g_callback = std::move(callback);
}

// ---- files ----

Error WriteFileSync(const std::string& path, std::string_view data, unsigned perm) {
  // Windows has no permission bits: a mode without the owner's write bit makes
  // the file read-only, as far as it goes.
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = openForWrite(path, CREATE_ALWAYS, attrs);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return pathError("write", path, err);
    }
    data.remove_prefix(written);
  }
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return pathError("sync", path, err);
  }
  if (!CloseHandle(h)) return pathError("close", path, GetLastError());
  return Error();
}

Error SyncFile(const std::string& path) {
  HANDLE h = openForWrite(path, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return pathError("sync", path, err);
  }
  CloseHandle(h);
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error("rename " + from + " " + to + ": " + errorText(GetLastError()));
  }
  return Error();
}

Error Chmod(const std::string& path, unsigned perm) {
  const std::wstring w = widePath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("chmod", path, GetLastError());
  DWORD want = (perm & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                             : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want != attrs && !SetFileAttributesW(w.c_str(), want)) {
    return pathError("chmod", path, GetLastError());
  }
  return Error();
}

Expected<std::vector<DirEntry>> ListDir(const std::string& path) {
  std::wstring pattern = widePath(path);
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A folder with no entries at all (a drive root) reports no file found.
    if (err == ERROR_FILE_NOT_FOUND) {
      DWORD attrs = GetFileAttributesW(widePath(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::vector<DirEntry>{};
      }
    }
    return base::Fail(pathError("open", path, err));
  }
  std::vector<DirEntry> entries;
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = utf8(name);
    e.kind = kindOf(fd.dwFileAttributes, fd.dwReserved0);  // dwReserved0: the reparse tag
    entries.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return base::Fail(pathError("readdir", path, err));
  return entries;
}

Expected<FileInfo> Lstat(const std::string& path) { return statHandle("lstat", path, false); }

Expected<FileInfo> Stat(const std::string& path) { return statHandle("stat", path, true); }

namespace {

bool isFolder(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path) {
  HANDLE h = openForRead(path);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return base::Fail(pathError("open", path, err, missingKind(err)));
  }
  std::string data;
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) < data.max_size()) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buf[1 << 16];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(pathError("read", path, err));
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  CloseHandle(h);
  return data;
}

// ---- reader ----

void OwnedFile::close() noexcept {
  if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));  // closing a lock's file releases the lock
  h_ = -1;
}

Expected<Reader> Reader::Open(const std::string& path) {
  HANDLE h = openForRead(path);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return base::Fail(pathError("open", path, err, missingKind(err)));
  }
  Reader r;
  r.handle_ = OwnedFile(reinterpret_cast<intptr_t>(h));
  r.path_ = path;
  return r;
}

Expected<size_t> Reader::Read(char* buf, size_t n) {
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_.get()), buf, want, &got, nullptr)) {
    return base::Fail(pathError("read", path_, GetLastError()));
  }
  return static_cast<size_t>(got);
}

Expected<int64_t> Reader::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_.get()), &size)) {
    return base::Fail(pathError("stat", path_, GetLastError()));
  }
  return static_cast<int64_t>(size.QuadPart);
}

Error Reader::Seek(int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_.get()), to, nullptr, FILE_BEGIN)) {
    return pathError("seek", path_, GetLastError());
  }
  return Error();
}

Error MkdirAll(const std::string& path, unsigned perm) {
  const std::wstring w = widePath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return pathError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  if (const std::string parent = base::path::Dir(path); parent != base::path::Clean(path)) {
    if (Error err = MkdirAll(parent, perm); err.failed()) return err;
  }
  // Folders have no permission bits here: perm has nothing to set.
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (isFolder(w)) return Error();  // made meanwhile
    return pathError("mkdir", path, err);
  }
  return Error();
}

Error Remove(const std::string& path) {
  const std::wstring w = widePath(path);
  if (DeleteFileW(w.c_str())) return Error();
  DWORD err = GetLastError();
  // DeleteFile refuses a folder, or a link to one: RemoveDirectory takes those.
  if (isFolder(w)) {
    if (RemoveDirectoryW(w.c_str())) return Error();
    err = GetLastError();
  }
  return pathError("remove", path, err, missingKind(err));
}

// ---- append ----

Expected<AppendFile> AppendFile::Open(const std::string& path, unsigned perm, bool* created) {
  // As in WriteFileSync, a mode without the owner's write bit makes a new file read-only.
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Append access alone: every write lands at the end, whoever else writes.
  HANDLE h = CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
  if (created != nullptr) *created = GetLastError() != ERROR_ALREADY_EXISTS;
  AppendFile file;
  file.handle_ = OwnedFile(reinterpret_cast<intptr_t>(h));
  file.path_ = path;
  return file;
}

Error AppendFile::Write(std::string_view data) {
  if (!handle_.open()) return pathError("write", path_, ERROR_INVALID_HANDLE);
  HANDLE h = reinterpret_cast<HANDLE>(handle_.get());
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return pathError("write", path_, GetLastError());
    }
    if (written == 0) return pathError("write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return Error();
}

// ---- lock ----

Expected<FileLock> FileLock::TryLock(const std::string& path) {
  HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &ov)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return base::Fail(pathError("lock", path, err, base::ErrorKind::kLocked));
  }
  FileLock lock;
  lock.handle_ = OwnedFile(reinterpret_cast<intptr_t>(h));
  return lock;
}

namespace {

// An antivirus or an indexer opens files for a moment without sharing
// delete: a rename over such a file, or of a name whose deletion is still
// pending, is refused with one of these until it lets go.
bool passingLock(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

constexpr ULONGLONG kPassingLockWaitMs = 2000;

// MoveFileEx over to, flushed before it returns, tried again with a short
// back-off for about two seconds while a passing lock refuses it. 0 or the
// last error.
DWORD moveOver(const std::wstring& from, const std::wstring& to) {
  const ULONGLONG deadline = GetTickCount64() + kPassingLockWaitMs;
  DWORD pause = 10;
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    const DWORD err = GetLastError();
    if (!passingLock(err) || GetTickCount64() >= deadline) return err;
    Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 200);
  }
}

}  // namespace

Error ReplaceFile(const std::string& from, const std::string& to) {
  if (DWORD err = moveOver(widePath(from), widePath(to)); err != 0) {
    return Error("rename " + from + " " + to + ": " + errorText(err));
  }
  return Error();
}

// ---- twin writer ----

Expected<OwnedFile> TwinWriter::create(const std::string& path, unsigned perm, bool exclusive) {
  // As in WriteFileSync, a mode without the owner's write bit makes the file read-only.
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = openForWrite(path, exclusive ? CREATE_NEW : CREATE_ALWAYS, attrs);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, GetLastError()));
  return OwnedFile(reinterpret_cast<intptr_t>(h));
}

Error TwinWriter::writeAll(const OwnedFile& f, const std::string& path, std::string_view data) {
  HANDLE h = reinterpret_cast<HANDLE>(f.get());
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return pathError("write", path, GetLastError());
    }
    if (written == 0) return pathError("write", path, ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return Error();
}

Error TwinWriter::flush(const OwnedFile& f, const std::string& path) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(f.get()))) {
    return pathError("sync", path, GetLastError());
  }
  return Error();
}

// SYSTEM and Administrators full control, nobody else, and nothing inherited
// from above; a folder's entries are inherited by what it holds and will hold.
Error MakePrivate(const std::string& path) {
  const std::wstring w = widePath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("permisos", path, GetLastError());
  const wchar_t* sddl = (attrs & FILE_ATTRIBUTE_DIRECTORY)
                            ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                            : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return pathError("permisos", path, GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  DWORD rc = ERROR_SUCCESS;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) rc = GetLastError();
  if (rc == ERROR_SUCCESS) {
    // Also applies the inheritable entries to what the folder already holds.
    rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  }
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return pathError("permisos", path, rc);
  return Error();
}

bool IsPrivate(const std::string& path) {
  const std::wstring w = widePath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = GetSecurityDescriptorControl(sd, &control, &revision) &&
            (control & SE_DACL_PROTECTED) != 0 && dacl != nullptr && dacl->AceCount > 0;
  // A folder's entries must reach what it holds and will hold.
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;
      break;
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) &&
         (!folder || ((header->AceFlags & inherit) == inherit &&
                      (header->AceFlags & INHERIT_ONLY_ACE) == 0));
  }
  LocalFree(sd);
  return ok;
}

}  // namespace vestrano::sys
