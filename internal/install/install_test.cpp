/*
 * Tests the install helpers in two ways: TargetDir, Files and the folder comparison are checked as
 * pure path logic under both flavors, and Copy and PrepareFolders are run on a temporary tree.
 * CopyTest builds a source folder holding an executable, config.ini and three certificate files,
 * plus a destination two levels deeper that does not exist yet. Protected records each call to the
 * protection hook along with the file's size at that moment. That shows whether a key was
 * protected before or after its bytes arrived, and Protected can also make every call fail.
 */
#include "internal/install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/install/copy.h"
#include "tests/support/light.h"

namespace vestrano::install {
namespace {

namespace fs = std::filesystem;
using base::path::Flavor;
using ::testing::ElementsAre;

// An empty value picks the flavor's fallback root, and a trailing separator on the parent is not
// doubled. Under the Windows flavor, forward slashes come back as backslashes: "D:/Apps" gives
// "D:\Apps\TavroVestrano".
TEST(TargetDir, ParentOrFallback) {
  struct Case {
    std::string program_files;
    Flavor f;
    std::string want;
  } cases[] = {
      {"", Flavor::kWindows, R"(C:\TavroVestrano)"},
      {R"(C:\Program Files)", Flavor::kWindows, R"(C:\Program Files\TavroVestrano)"},
      {R"(C:\Program Files\)", Flavor::kWindows, R"(C:\Program Files\TavroVestrano)"},
      {"D:/Apps", Flavor::kWindows, R"(D:\Apps\TavroVestrano)"},
      {"", Flavor::kPosix, "/opt/TavroVestrano"},
      {"/srv/pf/", Flavor::kPosix, "/srv/pf/TavroVestrano"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetDir(c.program_files, c.f), c.want) << c.program_files;
  }
}

// An extra is kept only when it is rooted under the source folder, whatever its slash direction
// or, on Windows, its letter case. Kept extras come back relative, in input order, with duplicates
// kept. Empty, other-drive, outside and unrooted entries are dropped, and so is a name starting
// with "..".
TEST(Files, WindowsListKeepsWhatLiesInsideTheSourceFolder) {
  const std::string src = R"(C:\Users\op\Descargas\vestrano)";
  std::vector<std::string> extras = {
      R"(C:\Users\op\Descargas\vestrano\certs\cliente.crt)",
      "C:/Users/op/Descargas/vestrano/certs/cliente.key",  // forward slashes
      R"(c:\users\OP\descargas\VESTRANO\receptor-ca.crt)",  // other letter case
      "",                                                   // not configured
      R"(D:\certs\ca.crt)",                                 // another drive
      R"(C:\Users\op\ca.crt)",                              // outside
      R"(C:\Users\op\Descargas\vestrano\..oculto.crt)",     // name starting with ".."
      R"(certs\relativo.crt)",                              // not rooted
      R"(C:\Users\op\Descargas\vestrano\certs\cliente.crt)",  // duplicates stay
  };
  EXPECT_THAT(Files(src, "tavro-vestrano.exe", extras, Flavor::kWindows),
              ElementsAre("tavro-vestrano.exe", "config.ini", R"(certs\cliente.crt)",
                          R"(certs\cliente.key)", "receptor-ca.crt", R"(certs\cliente.crt)"));
  // Under the POSIX flavor, "/opt/w/x" lies outside "/opt/v" and is dropped.
  EXPECT_THAT(Files("/opt/v", "tavro-vestrano", {"/opt/v/certs/c.key", "/opt/w/x"}, Flavor::kPosix),
              ElementsAre("tavro-vestrano", "config.ini", "certs/c.key"));
}

// same takes a current folder to resolve relative paths: from C:\Users\op, "..\..\TavroVestrano"
// becomes C:\TavroVestrano, and the driveless "\TavroVestrano" takes the current drive. Windows
// comparison folds case, non-ASCII letters included; POSIX compares case exactly.
TEST(Same, FolderComparison) {
  struct Case {
    std::string a, b;
    Flavor f;
    bool want;
  } cases[] = {
      {R"(C:\TavroVestrano)", R"(c:\tavrovestrano\)", Flavor::kWindows, true},
      {R"(C:\TavroVestrano)", R"(C:\.\TavroVestrano\.)", Flavor::kWindows, true},
      {R"(C:\Program Files\TavroVestrano)", R"(C:\PROGRAM FILES\x\..\TavroVestrano)",
       Flavor::kWindows, true},
      {R"(C:\Ñandú)", R"(c:\ñANDÚ)", Flavor::kWindows, true},
      {R"(..\..\TavroVestrano)", R"(C:\TavroVestrano)", Flavor::kWindows, true},  // from C:\Users\op
      {R"(\TavroVestrano)", R"(C:\TavroVestrano)", Flavor::kWindows, true},
      {R"(C:\TavroVestrano)", R"(C:\TavroVestrano2)", Flavor::kWindows, false},
      {R"(C:\TavroVestrano)", R"(D:\TavroVestrano)", Flavor::kWindows, false},
      {"/opt/x/", "/opt/./x", Flavor::kPosix, true},
      {"/opt/A", "/opt/a", Flavor::kPosix, false},
  };
  for (const Case& c : cases) {
    std::string cwd = c.f == Flavor::kWindows ? R"(C:\Users\op)" : "/root";
    EXPECT_EQ(same(c.a, c.b, c.f, cwd), c.want) << c.a << " vs " << c.b;
  }
  // With no current folder, a relative path never equals an absolute one.
  EXPECT_FALSE(same("rel", "/abs/rel", Flavor::kPosix, ""));  // no current folder
}

using testsupport::ReadAll;

// Creates the parent folders, then writes data in binary mode, truncating any file already there.
void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Only the permission bits, following links, so they compare directly with octal literals.
unsigned perm(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit length 11 keeps the embedded zero byte in the contents, so a copy that stopped
    // at it would fail the content comparison.
    put(src_ / "tavro-vestrano", std::string("\x7f" "ELF\0binario", 11));
    put(src_ / "config.ini", "estacion = E1\n");
    put(src_ / "certs" / "cliente.crt", "CRT");
    put(src_ / "certs" / "llave.pem", "SECRETO");
    // The upper-case suffix checks that the ".key" match ignores letter case.
    put(src_ / "certs" / "CLIENTE.KEY", "KEY");
  }

  testsupport::TempDir tmp_{"install-test"};
  fs::path root_{tmp_.path()};
  fs::path src_ = root_ / "descarga";
  // The "pf" parent does not exist, so Copy has to create the whole chain.
  fs::path dst_ = root_ / "pf" / "TavroVestrano";
};

TEST_F(CopyTest, CopiesTheListWithItsSubfoldersAndPermissions) {
  std::vector<std::string> list =
      Files(src_.string(), "tavro-vestrano",
            {(src_ / "certs/cliente.crt").string(), (src_ / "certs/llave.pem").string(),
             (src_ / "certs/CLIENTE.KEY").string()});
  // llave.pem is passed as key_file, so it gets 0600 even though its name does not end in .key.
  ASSERT_TRUE(Copy(src_.string(), dst_.string(), list, (src_ / "certs/llave.pem").string()).ok());
  struct Want {
    const char* rel;
    unsigned perm;
  } wants[] = {
      {"tavro-vestrano", 0755}, {"config.ini", 0755},        {"certs/cliente.crt", 0755},
      {"certs/llave.pem", 0600}, {"certs/CLIENTE.KEY", 0600},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.rel);
    EXPECT_EQ(ReadAll(dst_ / w.rel), ReadAll(src_ / w.rel));
    EXPECT_EQ(perm(dst_ / w.rel), w.perm);
  }
  // Sub-folders that Copy creates are 0755.
  EXPECT_EQ(perm(dst_ / "certs"), 0755u);
}

// What the protection saw: each path protected and the size of a file then
// (-1 for a folder), so a key protected only after its bytes were written shows.
struct Protected {
  std::vector<std::pair<std::string, int64_t>> seen;
  base::Error fail;  // returned for every call when set
  // The lambda captures this, so the Protected object must outlive every call that uses the
  // returned function.
  Protect fn() {
    return [this](const std::string& p) {
      seen.emplace_back(p, fs::is_directory(p) ? -1 : static_cast<int64_t>(fs::file_size(p)));
      return fail;
    };
  }
};

TEST_F(CopyTest, KeysAreProtectedBeforeTheirBytesAndNothingElseIs) {
  // The earlier key is 18 bytes long; seeing 18 in the record proves the protection ran before the
  // new bytes replaced them.
  put(dst_ / "certs" / "llave.pem", "UNA LLAVE ANTERIOR");  // an existing key is protected too
  Protected p;
  ASSERT_TRUE(Copy(src_.string(), dst_.string(),
                   {"tavro-vestrano", "config.ini", "certs/cliente.crt", "certs/llave.pem",
                    "certs/CLIENTE.KEY"},
                   (src_ / "certs" / "llave.pem").string(), p.fn())
                  .ok());
  const std::string base = (dst_ / "certs").string() + "/";
  // CLIENTE.KEY shows size 0: it was created empty and protected before its 3 bytes were written.
  // No folder and no other file reaches the hook.
  EXPECT_THAT(p.seen, ElementsAre(std::pair{base + "llave.pem", int64_t{18}},
                                  std::pair{base + "CLIENTE.KEY", int64_t{0}}));
  EXPECT_EQ(ReadAll(dst_ / "certs" / "llave.pem"), "SECRETO");
  EXPECT_EQ(perm(dst_ / "certs" / "CLIENTE.KEY"), 0600u);

  // A protection that fails stops the copy before the key's bytes are written.
  p.fail = base::Error("permisos x: denegado");
  // The hook's error text comes back unchanged inside the "copiar <relative name>: " wrapper.
  base::Error err = Copy(src_.string(), (root_ / "otro").string(), {"certs/CLIENTE.KEY"}, "", p.fn());
  EXPECT_EQ(err.text(), "copiar certs/CLIENTE.KEY: permisos x: denegado");
  // Empty contents show the key's bytes never reached the new destination.
  EXPECT_EQ(ReadAll(root_ / "otro" / "certs" / "CLIENTE.KEY"), "");
}

TEST_F(CopyTest, PrepareFoldersMakesAndProtectsCertsAndDatos) {
  // The folder already exists with a file in it; it is protected as it is, not recreated.
  put(dst_ / "certs" / "cliente.crt", "CRT");  // an existing folder is protected as it is
  Protected p;
  ASSERT_TRUE(PrepareFolders(dst_.string(), p.fn()).ok());
  // certs is protected first, then datos.
  EXPECT_THAT(p.seen, ElementsAre(std::pair{(dst_ / "certs").string(), int64_t{-1}},
                                  std::pair{(dst_ / "datos").string(), int64_t{-1}}));
  EXPECT_EQ(perm(dst_ / "datos"), 0755u);

  p.fail = base::Error("permisos certs: denegado");
  EXPECT_EQ(PrepareFolders(dst_.string(), p.fn()).text(), "permisos certs: denegado");
  // Two entries come from the first call and one from the failed certs; datos is never reached.
  EXPECT_EQ(p.seen.size(), 3u);  // stopped at the first folder
}

// The old files are longer than the new ones, so no old tail may remain. Permissions move both
// ways: the key tightens from 0644 to 0600, and the executable loosens from 0600 to 0755.
TEST_F(CopyTest, ExistingDestinationsAreTruncatedAndTakeTheirPermission) {
  put(dst_ / "certs" / "llave.pem", "UNA LLAVE ANTERIOR MUCHO MAS LARGA");
  fs::permissions(dst_ / "certs" / "llave.pem", fs::perms(0644));
  put(dst_ / "tavro-vestrano", "viejo ejecutable, mas largo que el nuevo");
  fs::permissions(dst_ / "tavro-vestrano", fs::perms(0600));
  ASSERT_TRUE(Copy(src_.string(), dst_.string(), {"tavro-vestrano", "certs/llave.pem"},
                   (src_ / "certs" / "llave.pem").string())
                  .ok());
  EXPECT_EQ(ReadAll(dst_ / "certs" / "llave.pem"), "SECRETO");
  EXPECT_EQ(perm(dst_ / "certs" / "llave.pem"), 0600u);
  EXPECT_EQ(ReadAll(dst_ / "tavro-vestrano"), ReadAll(src_ / "tavro-vestrano"));
  EXPECT_EQ(perm(dst_ / "tavro-vestrano"), 0755u);
}

TEST_F(CopyTest, StopsAtTheFirstFailure) {
  std::string missing = (src_ / "certs" / "falta.crt").string();
  base::Error err = Copy(src_.string(), dst_.string(),
                         {"tavro-vestrano", "certs/falta.crt", "config.ini"});
  // The open failure quotes the absolute source path. The file before the failure stays copied,
  // and the one after it is never attempted.
  EXPECT_EQ(err.text(), "copiar certs/falta.crt: open " + missing + ": No such file or directory");
  EXPECT_TRUE(fs::exists(dst_ / "tavro-vestrano"));
  EXPECT_FALSE(fs::exists(dst_ / "config.ini"));

  put(root_ / "estorbo", "a file where a folder should go");
  // A regular file sits where the target folder should be, so creating the folder fails.
  err = Copy(src_.string(), (root_ / "estorbo").string(), {"config.ini"});
  EXPECT_EQ(err.text(),
            "copiar config.ini: mkdir " + (root_ / "estorbo").string() + ": Not a directory");
}

TEST_F(CopyTest, NothingIsCopiedOntoTheSourceItself) {
  // The same folder by its name: nothing is done, not even for a missing file.
  for (const std::string& target : {src_.string() + "/", src_.string() + "/./certs/.."}) {
    // Both spellings name the source folder itself, so the call succeeds without reading anything,
    // and the missing "falta" raises no error.
    EXPECT_TRUE(Copy(src_.string(), target, {"tavro-vestrano", "falta"}).ok()) << target;
  }
  // The same folder through a link: each file is found to be itself and kept.
  fs::create_directories(dst_.parent_path());
  // The destination is a link to the source: the names differ, but each file is the very same
  // file.
  fs::create_directory_symlink(src_, dst_);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(src_ / "config.ini", old);
  ASSERT_TRUE(Copy(src_.string(), dst_.string(), {"tavro-vestrano", "config.ini"}).ok());
  EXPECT_EQ(ReadAll(src_ / "config.ini"), "estacion = E1\n");
  // A modification time that is still a day old shows the file was never opened for writing.
  EXPECT_EQ(fs::last_write_time(src_ / "config.ini"), old);  // not rewritten
}

}  // namespace
}  // namespace vestrano::install
