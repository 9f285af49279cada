/*
 * Tests, on POSIX systems, the sys layer's file, link, permission, lock, interrupt and console
 * calls against what the kernel itself reports through stat, utimensat, fork and swapped
 * descriptors. Each SysPosix test works in its own temporary folder, reached through at(). Checks
 * that need another process, or a process that ends, use fork: either through inChild, which hands
 * back the raw wait status, or by hand with a pipe as a handshake. ScopedFd swaps a standard
 * descriptor so that ReadLine, WriteOut and WriteErr run against real files.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/sys/sys.h"
#include "tests/support/light.h"

namespace vestrano::sys {
namespace {

namespace fs = std::filesystem;

// Runs body in a child process and returns its wait status.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // The child never returns into the test: _exit ends it with body's result at once, skipping the
  // atexit handlers and static destructors that belong to the parent's copy of the test runner.
  if (pid == 0) _exit(body());
  int status = 0;
  // Blocks until that child ends; callers decode the status with WIFEXITED and WEXITSTATUS, so a
  // child killed by a signal shows up as not exited.
  waitpid(pid, &status, 0);
  return status;
}

class SysPosix : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  testsupport::TempDir tmp_{"sys_posix_test"};
  // Members initialise in declaration order, so tmp_ already exists when dir_ copies its path.
  fs::path dir_{tmp_.path()};
};

TEST_F(SysPosix, LinksAreNeverFollowed) {
  fs::create_directory(at("real"));
  ASSERT_TRUE(WriteFileSync(at("real/a.dcm"), "abc", 0644).ok());
  fs::create_directory_symlink(at("real"), at("dirlink"));
  fs::create_symlink(at("real/a.dcm"), at("filelink"));
  fs::create_symlink(at("missing"), at("dangling"));

  // ListDir must report all three links as kLink rather than as what they point to; the dangling
  // one could not even be described if it were followed.
  auto entries = ListDir(dir_.string());
  ASSERT_TRUE(entries.has_value());
  int links = 0;
  for (const auto& e : *entries) {
    if (e.name == "real") {
      EXPECT_EQ(e.kind, EntryKind::kDir);
    } else {
      EXPECT_EQ(e.kind, EntryKind::kLink) << e.name;
      ++links;
    }
  }
  // dirlink, filelink and dangling, counted in whatever order ListDir returns them.
  EXPECT_EQ(links, 3);

  // Lstat describes the link itself while Stat goes through it, so the same name is kLink one way
  // and a 3-byte kFile the other.
  EXPECT_EQ(Lstat(at("filelink"))->kind, EntryKind::kLink);
  EXPECT_EQ(Stat(at("filelink"))->kind, EntryKind::kFile);
  EXPECT_EQ(Stat(at("filelink"))->size, 3);
  EXPECT_EQ(Lstat(at("dirlink"))->kind, EntryKind::kLink);
  EXPECT_EQ(Lstat(at("dangling"))->kind, EntryKind::kLink);
  // A dangling link has nothing to reach, so Stat fails where Lstat succeeded.
  EXPECT_FALSE(Stat(at("dangling")).has_value());
}

TEST_F(SysPosix, PermissionsAndModTimeNanoseconds) {
  ASSERT_TRUE(WriteFileSync(at("key"), "secreto", 0600).ok());
  struct stat st;
  ASSERT_EQ(stat(at("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Chmod(at("key"), 0644).ok());
  ASSERT_EQ(stat(at("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A failed Chmod's text is the operation, the path and the system's message for the error.
  EXPECT_EQ(Chmod(at("nada"), 0644).text(), "chmod " + at("nada") + ": No such file or directory");

  // Access and modification times are both set to one instant with a nonzero nanosecond part,
  // which Lstat's mod_time must carry to the last digit rather than rounding to whole seconds.
  struct timespec times[2] = {{1797494703, 123456789}, {1797494703, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("key").c_str(), times, 0), 0);
  auto info = Lstat(at("key"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mod_time.Unix(), 1797494703);
  EXPECT_EQ(info->mod_time.Nanosecond(), 123456789);
}

// Here the modes given when files are written already keep them private:
// MakePrivate succeeds on a folder and a file and changes nothing.
TEST_F(SysPosix, MakePrivateLeavesModesAsWritten) {
  ASSERT_TRUE(MkdirAll(at("certs"), 0700).ok());
  ASSERT_TRUE(WriteFileSync(at("certs/cliente.key"), "clave", 0600).ok());
  for (const char* name : {"certs", "certs/cliente.key"}) {
    struct stat before, after;
    ASSERT_EQ(stat(at(name).c_str(), &before), 0);
    EXPECT_TRUE(MakePrivate(at(name)).ok()) << name;
    ASSERT_EQ(stat(at(name).c_str(), &after), 0);
    EXPECT_EQ(before.st_mode, after.st_mode) << name;
  }
}

// What the platform says, and modes exactly as asked whatever the umask.
TEST_F(SysPosix, WholeFileFolderAndAppendDetails) {
  // A umask of 077 would strip the group and other bits from any mode passed to mkdir or open; the
  // checks below still expect 0755 and 0644, so MkdirAll and AppendFile must set modes themselves.
  const mode_t saved = umask(077);
  ASSERT_TRUE(MkdirAll(at("a/b"), 0755).ok());
  bool created = false;
  auto file = AppendFile::Open(at("a/b/log"), 0644, &created);
  // Restored before any ASSERT can return early, so later tests never run under 077.
  umask(saved);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(created);
  // Narrowing a after it exists shows that MkdirAll on a/b/c leaves a and a/b as they are and
  // gives only the new level 0750.
  ASSERT_EQ(chmod(at("a").c_str(), 0700), 0);  // existing folders keep their mode
  ASSERT_TRUE(MkdirAll(at("a/b/c"), 0750).ok());
  struct Mode {
    std::string path;
    mode_t want;
  };
  for (const Mode& m : {Mode{at("a"), 0700}, Mode{at("a/b"), 0755}, Mode{at("a/b/c"), 0750},
                        Mode{at("a/b/log"), 0644}}) {
    struct stat st;
    ASSERT_EQ(stat(m.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, m.want) << m.path;
  }

  ASSERT_TRUE(WriteFileSync(at("plano"), "x", 0644).ok());
  // The error names plano, the level that is a file, not the whole path asked for.
  EXPECT_EQ(MkdirAll(at("plano/sub"), 0755).text(), "mkdir " + at("plano") + ": Not a directory");
  EXPECT_EQ(ReadFile(at("nada")).error().text(), "open " + at("nada") + ": No such file or directory");
  // Opening a folder for reading succeeds here; it is the read that fails.
  EXPECT_EQ(ReadFile(at("a")).error().text(), "read " + at("a") + ": Is a directory");
  EXPECT_EQ(Remove(at("nada")).text(), "remove " + at("nada") + ": No such file or directory");
  EXPECT_EQ(Remove(at("a")).text(), "remove " + at("a") + ": Directory not empty");
  EXPECT_EQ(AppendFile::Open(at("a"), 0644).error().text(), "open " + at("a") + ": Is a directory");

  // A link is deleted, never what it points to; a link to a device is appended through.
  fs::create_symlink(at("plano"), at("enlace"));
  ASSERT_TRUE(Remove(at("enlace")).ok());
  EXPECT_TRUE(fs::exists(at("plano")));
  // Skipped where /dev/full is absent. Every write to that device fails with ENOSPC, so a
  // non-empty Write must report it while an empty one still succeeds, and created stays false
  // because the target already existed.
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", at("lleno"));
    auto full = AppendFile::Open(at("lleno"), 0644, &created);
    ASSERT_TRUE(full.has_value());
    EXPECT_FALSE(created);
    EXPECT_EQ(full->Write("x").text(), "write " + at("lleno") + ": No space left on device");
    EXPECT_TRUE(full->Write("").ok());
  }
  fs::create_symlink(at("a/nada"), at("colgante"));  // exists and is missing at once
  EXPECT_FALSE(AppendFile::Open(at("colgante"), 0644).has_value());
}

TEST(SysProcess, ArgsAreArgvUnchanged) {
  // Bytes that are not valid UTF-8 and an empty word must come back exactly as given.
  char prog[] = "/opt/tavro/tavro-vestrano", word[] = "estado", odd[] = "ñandú \xFF", empty[] = "";
  char* argv[] = {prog, word, odd, empty, nullptr};
  EXPECT_EQ(Args(4, argv), (std::vector<std::string>{prog, word, odd, empty}));
  // An argc of 0 yields no arguments even though argv still holds some.
  EXPECT_TRUE(Args(0, argv).empty());
}

TEST_F(SysPosix, LockHeldByAnotherProcess) {
  const std::string p = at("lock");
  auto mine = FileLock::TryLock(p);
  ASSERT_TRUE(mine.has_value());
  // Another process is refused while we hold it.
  int status = inChild([&] { return FileLock::TryLock(p).has_value() ? 1 : 0; });
  // Exit code 0 means the child was refused; 1 would mean it got the lock this process holds.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  mine = FileLock();  // released

  // A process that dies holding the lock leaves it free.
  int ready[2];
  // The pipe lets the child report once it holds the lock, so the parent checks only after that.
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto held = FileLock::TryLock(p);
    char b = held.has_value() ? 'y' : 'n';
    (void)!write(ready[1], &b, 1);
    // The child waits here holding the lock until SIGKILL, with no chance to unlock, so only its
    // death can free the lock.
    pause();
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  EXPECT_EQ(b, 'y');
  EXPECT_FALSE(FileLock::TryLock(p).has_value());
  kill(pid, SIGKILL);
  // Reaping the child makes sure it has ended, and its lock with it, before the last TryLock.
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(FileLock::TryLock(p).has_value());
}

TEST(SysInterrupt, DefaultEndsProcessWithCodeTwo) {
  // With no callback set, both signals must end the process through a normal exit with code 2, not
  // death by the signal, which WIFEXITED tells apart.
  for (int sig : {SIGINT, SIGQUIT}) {
    int status = inChild([sig] {
      raise(sig);
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 2) << sig;
  }
}

TEST(SysInterrupt, CallbackRunsForEveryInterruptThenDefaultAgain) {
  int status = inChild([] {
    std::atomic<int> calls{0};
    std::atomic<bool> other_thread{false};
    const auto main_id = std::this_thread::get_id();
    // The callback records whether it ever ran off the main thread; the test requires that it did.
    OnInterrupt([&] {
      if (std::this_thread::get_id() != main_id) other_thread = true;
      ++calls;
    });
    raise(SIGINT);
    // Waits up to 200 × 5 ms, one second, for the callback to count the signal before raising the
    // next.
    for (int i = 0; i < 200 && calls < 1; ++i) usleep(5000);
    raise(SIGQUIT);
    for (int i = 0; i < 200 && calls < 2; ++i) usleep(5000);
    // Exit codes 10 to 12 tell the parent how many calls had arrived when a check failed, apart
    // from the 2 of the default.
    if (calls != 2 || !other_thread) return 10 + calls;
    OnInterrupt(nullptr);
    raise(SIGINT);
    return 20;  // not reached: the default ends the process with 2
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// Replaces a standard descriptor for the test's lifetime.
class ScopedFd {
 public:
  // saved_ keeps a duplicate of the original so the destructor can put it back; the replacement is
  // closed once dup2 has copied it onto target, leaving target its only reference.
  ScopedFd(int target, int replacement) : target_(target), saved_(dup(target)) {
    dup2(replacement, target);
    close(replacement);
  }
  ~ScopedFd() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_;
  int saved_;
};

TEST_F(SysPosix, ConsoleBytesPassUnchanged) {
  // Covers a CR LF ending, a plain LF, an empty line, a byte that is not UTF-8 and a last line
  // with no line feed.
  const std::string input = "sí\r\nABCD-1234\n\n\xFF resto sin fin";
  ASSERT_TRUE(WriteFileSync(at("in"), input, 0600).ok());
  {
    ScopedFd in(0, open(at("in").c_str(), O_RDONLY));
    // The CR right before the LF is dropped along with it.
    EXPECT_EQ(ReadLine(), "sí");
    EXPECT_EQ(ReadLine(), "ABCD-1234");
    EXPECT_EQ(ReadLine(), "");
    EXPECT_EQ(ReadLine(), "\xFF resto sin fin");
    // Past the end of input ReadLine keeps returning nullopt, never an empty line.
    EXPECT_EQ(ReadLine(), std::nullopt);
    EXPECT_EQ(ReadLine(), std::nullopt);
  }
  {
    // err and then out are restored as this block ends, before the files are read below.
    ScopedFd out(1, open(at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ScopedFd err(2, open(at("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    WriteOut("Conexión\n");
    WriteOut("¿Código? ");
    WriteErr("ERROR: línea \xFF\n");
  }
  EXPECT_EQ(testsupport::ReadAll(at("out")), "Conexión\n¿Código? ");
  EXPECT_EQ(testsupport::ReadAll(at("err")), "ERROR: línea \xFF\n");
}

}  // namespace
}  // namespace vestrano::sys
