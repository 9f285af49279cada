/*
 * Checks the sys layer's file and process calls: whole-file writes that replace content, renames
 * over a target, stat and folder listings, exclusive locks, whole-file reads, recursive folder
 * creation, removal, append handles and environment lookups, each pinned down by exact error texts
 * and error kinds. SysFiles gives every test a fresh temporary folder, with at() joining names
 * under it and read() returning a file's bytes. Later blocks drive AssembleLine with a scripted
 * character source, RunOnStack with deep recursion, and LongPath with a table of Windows path
 * forms.
 */
#include "internal/sys/sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/base/path.h"
#include "internal/sys/line.h"
#include "tests/support/light.h"

namespace vestrano::sys {
namespace {

namespace fs = std::filesystem;

class SysFiles : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) { return testsupport::ReadAll(p); }
  testsupport::TempDir tmp_{"sys_test"};
  fs::path dir_{tmp_.path()};
};

TEST_F(SysFiles, WriteFileSyncCreatesAndTruncates) {
  const std::string p = at("estado.json.tmp");
  // A longer first write and then a shorter one show that the second truncates instead of writing
  // over the start, which would leave the tail of the first behind.
  ASSERT_TRUE(WriteFileSync(p, "primera versión, más larga", 0600).ok());
  EXPECT_EQ(read(p), "primera versión, más larga");
  ASSERT_TRUE(WriteFileSync(p, "corta", 0600).ok());
  EXPECT_EQ(read(p), "corta");
  // Empty data still replaces the file, leaving zero bytes.
  ASSERT_TRUE(WriteFileSync(p, "", 0600).ok());
  EXPECT_EQ(fs::file_size(p), 0u);
  EXPECT_TRUE(SyncFile(p).ok());

  // The missing folder stops the file being created, so the failure is at open; no parent folders
  // are made.
  Error e = WriteFileSync(at("no/such/folder/x"), "x", 0644);
  EXPECT_EQ(e.text(), "open " + at("no/such/folder/x") + ": No such file or directory");
  // SyncFile opens an existing file only, so a missing one fails.
  EXPECT_FALSE(SyncFile(at("missing")).ok());
}

TEST_F(SysFiles, RenameReplacesTarget) {
  ASSERT_TRUE(WriteFileSync(at("a.tmp"), "nuevo", 0644).ok());
  ASSERT_TRUE(WriteFileSync(at("a"), "viejo", 0644).ok());
  // The target's old content is gone and the source name no longer exists.
  ASSERT_TRUE(Rename(at("a.tmp"), at("a")).ok());
  EXPECT_EQ(read(at("a")), "nuevo");
  EXPECT_FALSE(fs::exists(at("a.tmp")));
  Error e = Rename(at("a.tmp"), at("a"));
  // Both paths appear in the text, source first.
  EXPECT_EQ(e.text(), "rename " + at("a.tmp") + " " + at("a") + ": No such file or directory");
}

TEST_F(SysFiles, StatAndListDir) {
  ASSERT_TRUE(WriteFileSync(at("img.jpg"), "12345", 0644).ok());
  fs::create_directory(at("sub"));
  // Taken right after the write, so mod_time can be checked to within 5 seconds either way of this
  // moment.
  auto before = base::Now();
  auto info = Stat(at("img.jpg"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, EntryKind::kFile);
  EXPECT_EQ(info->size, 5);
  EXPECT_LE(std::abs(info->mod_time.Unix() - before.Unix()), 5);
  // mod_time carries the local UTC offset in force at its own instant, not at the moment of the
  // call.
  EXPECT_EQ(info->mod_time.Offset(), base::LocalOffset(info->mod_time.Unix()));
  EXPECT_EQ(Lstat(at("sub"))->kind, EntryKind::kDir);

  auto missing = Stat(at("nada"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "stat " + at("nada") + ": No such file or directory");

  auto entries = ListDir(dir_.string());
  ASSERT_TRUE(entries.has_value());
  // ListDir's order is not relied on, so entries are sorted by name; "." and ".." are never
  // listed, which leaves exactly two.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "img.jpg");
  EXPECT_EQ((*entries)[0].kind, EntryKind::kFile);
  EXPECT_EQ((*entries)[1].name, "sub");
  EXPECT_EQ((*entries)[1].kind, EntryKind::kDir);
  EXPECT_TRUE(ListDir(at("sub"))->empty());
  EXPECT_FALSE(ListDir(at("nada")).has_value());
  // Listing a file, like listing a missing name, is an error rather than an empty result.
  EXPECT_FALSE(ListDir(at("img.jpg")).has_value());
}

TEST_F(SysFiles, LockIsExclusiveWhileHeld) {
  const std::string p = at("lock");
  auto first = FileLock::TryLock(p);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // A second TryLock from the same process is refused too, as kLocked, so the lock excludes a
  // holder within one process as well.
  auto held = FileLock::TryLock(p);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(base::ErrorKind::kLocked)) << held.error().text();
  // Moving transfers ownership: the moved-from object must not release the lock, which the refused
  // TryLock below confirms.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::TryLock(p).has_value());
  { FileLock gone = std::move(moved); }
  auto again = FileLock::TryLock(p);
  EXPECT_TRUE(again.has_value());
  auto unopened = FileLock::TryLock(at("no/such/lock"));
  ASSERT_FALSE(unopened.has_value());
  // A path that cannot be opened fails for that reason and not as kLocked, so callers can tell a
  // held lock from a bad path.
  EXPECT_FALSE(unopened.error().Is(base::ErrorKind::kLocked));
}

TEST_F(SysFiles, ReadFileWholeAndWhyItFailed) {
  // Larger than one read, under a name that is not ASCII.
  std::string big;
  // Adds lines until the text reaches 200,000 bytes, several times the 64 KiB buffer the Windows
  // ReadFile fills per call.
  for (int i = 0; big.size() < 200'000; ++i) big += "registro " + std::to_string(i) + "\n";
  const std::string p = at("núcleo.json");
  ASSERT_TRUE(WriteFileSync(p, big, 0600).ok());
  EXPECT_EQ(ReadFile(p).value(), big);
  // An empty file reads as an empty string, not an error.
  ASSERT_TRUE(WriteFileSync(at("vacío"), "", 0600).ok());
  EXPECT_EQ(ReadFile(at("vacío")).value(), "");

  struct Case {
    std::string path;
    bool missing;
  };
  fs::create_directory(at("carpeta"));
  // A failure is kNotFound only when the name, or a folder on its way, is absent; a folder read as
  // a file fails some other way.
  const Case cases[] = {
      {at("nada.json"), true},
      {at("no/hay/carpeta.json"), true},  // a folder on the path is missing
      {at("carpeta"), false},             // a folder is no file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Is(base::ErrorKind::kNotFound), c.missing);
    const std::string& text = got.error().text();
    // A folder fails at open on Windows and at read on POSIX, so either prefix is accepted.
    EXPECT_TRUE(text.starts_with("open " + c.path + ": ") || text.starts_with("read " + c.path + ": "))
        << text;
  }
  // The failures above leave the earlier file fully readable.
  ASSERT_TRUE(ReadFile(p).has_value());
}

TEST_F(SysFiles, MkdirAllMakesEveryMissingLevel) {
  const std::string deep = at("datos/bitácora/2026");
  // All three missing levels are made by one call.
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(WriteFileSync(at("datos/dentro"), "x", 0644).ok());
  EXPECT_TRUE(MkdirAll(at("datos"), 0755).ok());  // an existing folder keeps its content
  EXPECT_EQ(read(at("datos/dentro")), "x");
  EXPECT_TRUE(MkdirAll(at("otra/"), 0755).ok());  // a trailing separator
  EXPECT_TRUE(fs::is_directory(at("otra")));

  // A file where a folder should be: the error names it.
  ASSERT_TRUE(WriteFileSync(at("plano"), "x", 0644).ok());
  // For plano itself and for a path below it, the error names plano, the level that is a file, and
  // plano keeps its content.
  for (const std::string& p : {at("plano"), at("plano/sub/más")}) {
    Error err = MkdirAll(p, 0755);
    EXPECT_TRUE(err.text().starts_with("mkdir " + at("plano") + ": ")) << err.text();
  }
  EXPECT_EQ(read(at("plano")), "x");
}

TEST_F(SysFiles, RemoveFilesLinksAndEmptyFoldersOnly) {
  ASSERT_TRUE(WriteFileSync(at("f"), "x", 0644).ok());
  fs::create_directories(at("vacía"));
  fs::create_directories(at("llena/dentro"));
  EXPECT_TRUE(Remove(at("f")).ok());
  EXPECT_TRUE(Remove(at("vacía")).ok());
  EXPECT_FALSE(fs::exists(at("f")));
  EXPECT_FALSE(fs::exists(at("vacía")));

  // A folder with content is refused as itself, not as missing, and nothing inside is removed.
  Error err = Remove(at("llena"));
  EXPECT_TRUE(err.text().starts_with("remove " + at("llena") + ": ")) << err.text();
  EXPECT_FALSE(err.Is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(fs::exists(at("llena/dentro")));

  // A name already removed and one under a missing folder both report kNotFound.
  for (const std::string& p : {at("f"), at("no/hay")}) {
    err = Remove(p);
    EXPECT_TRUE(err.text().starts_with("remove " + p + ": ")) << err.text();
    EXPECT_TRUE(err.Is(base::ErrorKind::kNotFound)) << p;
  }
}

TEST_F(SysFiles, AppendFileCreatesOnceAndAppends) {
  const std::string p = at("manifiesto-día.csv");
  bool created = false;
  // created says whether this Open made the file: true the first time, false once the file exists.
  auto first = AppendFile::Open(p, 0644, &created);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(created);
  ASSERT_TRUE(first->Write("uno\n").ok());
  auto second = AppendFile::Open(p, 0644, &created);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(created);
  // Both write at the end, whichever wrote last.
  ASSERT_TRUE(second->Write("dos\n").ok());
  // Moving hands the open handle to moved; first keeps none, so its Write fails instead of
  // writing.
  AppendFile moved = std::move(*first);
  ASSERT_TRUE(moved.Write("tres\n").ok());
  EXPECT_TRUE(first->Write("x").failed());  // moved from
  // The three writes, through two handles, sit in the order they were made.
  EXPECT_EQ(read(p), "uno\ndos\ntres\n");

  fs::create_directory(at("carpeta"));
  // A folder and a path under a missing folder both fail at the open step.
  for (const std::string& bad : {at("carpeta"), at("no/hay/archivo")}) {
    auto got = AppendFile::Open(bad, 0644);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().text().starts_with("open " + bad + ": ")) << got.error().text();
  }
}

TEST(SysProcess, ExecutableHostEnv) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(base::path::IsAbs(*exe));
  // The base name is this test binary's own, so the test holds only while the binary keeps that
  // name.
  EXPECT_EQ(base::path::Base(*exe), "sys_test");
  auto host = HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  // An unset variable is nullopt from LookupEnv but an empty string from Getenv, which cannot tell
  // unset from set to empty.
  EXPECT_EQ(LookupEnv("VESTRANO_SURELY_UNSET_VARIABLE"), std::nullopt);
  EXPECT_EQ(Getenv("VESTRANO_SURELY_UNSET_VARIABLE"), "");
}

}  // namespace
}  // namespace vestrano::sys

namespace vestrano::sys {
namespace {

// A source of characters that fails (-1) where the text holds '!'.
std::optional<std::string> LineFrom(std::string_view input) {
  size_t i = 0;
  // The callback fills c and returns 1 for a character, 0 at the end and -1 on failure;
  // AssembleLine keeps asking until a line feed, a 0 or a -1.
  return AssembleLine<std::string>([&](char& c) -> int {
    if (i == input.size()) return 0;
    c = input[i++];
    return c == '!' ? -1 : 1;
  });
}

TEST(AssembleLine, EndsAtTheLineFeedTheEndOrAReadError) {
  struct Case {
    std::string_view input;
    std::optional<std::string> line;
  };
  // Only a CR right before the LF is dropped, so "a\rb" keeps its lone CR; empty input and an
  // error before any character both yield nullopt, while "\n" yields an empty line.
  const Case cases[] = {
      {"si\r\nresto", "si"},
      {"\n", ""},
      {"a\rb\n", "a\rb"},
      {"sin fin", "sin fin"},
      {"", std::nullopt},
      {"!", std::nullopt},
      {"s!i\n", "s"},  // a read error keeps what was read before it
  };
  for (const Case& c : cases) EXPECT_EQ(LineFrom(c.input), c.line) << c.input;
}

}  // namespace
}  // namespace vestrano::sys

// Recursion far deeper than a default thread's stack holds runs on the stack it asked for.
TEST(RunOnStack, GivesTheStackItAskedFor) {
  // Each call holds a 1 KiB volatile array that cannot be optimised away and adds 1 after the
  // inner call returns, so 20000 calls need about 20 MB of frames at once.
  std::function<int(int)> depth = [&](int n) -> int {
    volatile char pad[1024];
    pad[0] = static_cast<char>(n);
    return n == 0 ? pad[0] : depth(n - 1) + 1;
  };
  int got = -1;
  // 64u << 20 asks for 64 MiB, more than the recursion uses; got stays -1 if the body never ran.
  EXPECT_TRUE(vestrano::sys::RunOnStack(64u << 20, [&] { got = depth(20000); }).ok());
  // The innermost call returns 0 and each level adds 1, so 20000 shows every level ran.
  EXPECT_EQ(got, 20000);
}

namespace vestrano::sys {
namespace {

TEST(LongPath, AbsolutePathsTakeTheirLongForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Forward slashes become backslashes and repeated separators collapse; a trailing separator goes
  // except after a drive root; a digit before the colon, as in 1:\x, makes no drive, so such a
  // path stays as given.
  const Case cases[] = {
      // drive paths
      {R"(C:\capturas\a.jpg)", R"(\\?\C:\capturas\a.jpg)"},
      {"C:/capturas/sub/a.jpg", R"(\\?\C:\capturas\sub\a.jpg)"},
      {R"(c:\)", R"(\\?\c:\)"},
      {"C:/", R"(\\?\C:\)"},
      {R"(C:\a\\b\)", R"(\\?\C:\a\b)"},
      // "." and ".." resolved, as the system would without the prefix
      {R"(C:\a\.\b\..\c)", R"(\\?\C:\a\c)"},
      {R"(C:\..\..\x)", R"(\\?\C:\x)"},
      {R"(C:\a\b\..\..)", R"(\\?\C:\)"},
      // trailing dots and blanks
      {R"(C:\datos.\x)", R"(\\?\C:\datos\x)"},
      {R"(C:\datos..\x)", R"(\\?\C:\datos..\x)"},
      {R"(C:\datos \x)", R"(\\?\C:\datos \x)"},
      {R"(C:\x\a.jpg. .)", R"(\\?\C:\x\a.jpg)"},
      {R"(C:\x\sub.\)", R"(\\?\C:\x\sub)"},
      {R"(C:\x\...)", R"(\\?\C:\x)"},
      // UNC paths
      {R"(\\srv\share\estudios\a.dcm)", R"(\\?\UNC\srv\share\estudios\a.dcm)"},
      {"//srv/share/estudios/", R"(\\?\UNC\srv\share\estudios)"},
      {R"(\\srv\share)", R"(\\?\UNC\srv\share)"},
      {R"(\\srv\share\a\..\..\b)", R"(\\?\UNC\srv\share\b)"},
      // already in a device form: unchanged
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
      {R"(\\?\UNC\srv\share\x)", R"(\\?\UNC\srv\share\x)"},
      {R"(\\.\COM1)", R"(\\.\COM1)"},
      {R"(\??\C:\x)", R"(\??\C:\x)"},
      // relative, drive-relative and rooted paths: unchanged
      {"", ""},
      {"a.jpg", "a.jpg"},
      {R"(sub\..\a.jpg)", R"(sub\..\a.jpg)"},
      {"C:datos", "C:datos"},
      {"C:", "C:"},
      {R"(\datos\x)", R"(\datos\x)"},
      {R"(1:\x)", R"(1:\x)"},
      {"/tmp/x", "/tmp/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LongPath(c.in), c.want) << c.in;
  // Deep folders stay whole, whatever their length.
  std::string deep = R"(C:\exportes)";
  for (int i = 0; i < 40; ++i) deep += R"(\carpeta_)" + std::to_string(i);
  EXPECT_EQ(LongPath(deep + R"(\img.dcm)"), R"(\\?\)" + deep + R"(\img.dcm)");
}

}  // namespace
}  // namespace vestrano::sys
