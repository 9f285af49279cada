/*
 * Tests the lexical path functions in both flavours. Table cases cover Clean, VolumeName and
 * IsAbs, Join, Dir, Base and Ext, Rel and Same. A further test checks that every function takes an
 * empty path. A generated test over short paths built from awkward pieces checks that Clean is
 * idempotent and that joining a base with Rel's result gives back the cleaned target. Flavours are
 * passed explicitly, so the cases run the same on any host.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrano::base::path {
namespace {

constexpr Flavor kWin = Flavor::kWindows;
constexpr Flavor kPosix = Flavor::kPosix;

struct Pair {
  const char* in;
  const char* want;
};

TEST(Path, CleanPosix) {
  // POSIX: in "a/b/../../.." each ".." drops one element, and the third, with nothing left of a
  // relative path, is kept as "..". At the root ".." is dropped, so "/../a" gives "/a".
  // Backslashes, "C:" and "..." are ordinary names here.
  const Pair cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},         {"//", "/"},
      {"a/b/", "a/b"},    {"a//b", "a/b"},      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},    {"a/b/../../..", ".."}, {"../../a", "../../a"},
      {"/../a", "/a"},    {"/a/b/../../..", "/"}, {"a\\b", "a\\b"},  {"C:\\x", "C:\\x"},
      {"...", "..."},     {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, kPosix), c.want) << c.in;
}

TEST(Path, CleanWindows) {
  const Pair cases[] = {
      {"", "."},
      {"C:\\app\\..\\datos", "C:\\datos"},
      {"C:/imagenes/", "C:\\imagenes"},
      {"c:\\a/b\\\\c", "c:\\a\\b\\c"},
      {"C:\\..\\..", "C:\\"},
      {"C:", "C:."},
      {"C:..\\x", "C:..\\x"},
      {"D:datos", "D:datos"},
      {"\\datos", "\\datos"},
      {"/datos/", "\\datos"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share", "\\\\srv\\share"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\x\\..\\..", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\.\\x//y", "\\\\srv\\share\\x\\y"},
      {"a\\..\\b", "b"},
      {"..\\a", "..\\a"},
      // Cleaning never makes a drive or a device path appear.
      {"a/../c:", ".\\c:"},
      {"a/../c:/x", ".\\c:\\x"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      // Only an ASCII letter makes a drive.
      {"/:", "\\:"},
      {"\\.\\:\\4", "\\:\\4"},
      {"a\\..\\1:", "1:"},
      {"1:x", "1:x"},
      {"\\??", "\\??"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, kWin), c.want) << c.in;
}

TEST(Path, VolumeAndIsAbs) {
  struct Case {
    const char* in;
    const char* volume;
    bool abs;
  };
  // A bare "\\srv" is its own volume and counts as absolute, since IsAbs takes any leading pair of
  // slashes as absolute. "C:" and "D:datos" are relative to the drive's folder. Device paths take
  // the element after their prefix into the volume.
  const Case win[] = {
      {"C:\\app", "C:", true},       {"c:/app", "c:", true},
      {"C:", "C:", false},           {"D:datos", "D:", false},
      {"\\datos", "", false},        {"/datos", "", false},
      {"datos", "", false},          {"", "", false},
      {"\\\\srv\\share\\x", "\\\\srv\\share", true},
      {"//srv/share/x", "//srv/share", true},
      {"\\\\srv\\share", "\\\\srv\\share", true},
      {"\\\\srv", "\\\\srv", true},
      {"\\\\?\\C:\\x", "\\\\?\\C:", true},
      {"\\\\.\\UNC\\srv\\share\\x", "\\\\.\\UNC\\srv\\share", true},
      {"\\:\\4", "", false},
      {"1:\\x", "", false},
      {"\xc3\xa9:\\x", "", false},
      {"z:\\x", "z:", true},
  };
  for (const auto& c : win) {
    EXPECT_EQ(VolumeName(c.in, kWin), c.volume) << c.in;
    EXPECT_EQ(IsAbs(c.in, kWin), c.abs) << c.in;
  }
  // POSIX has no volumes: VolumeName is empty even for "C:\a" or "//srv/share".
  EXPECT_TRUE(IsAbs("/a", kPosix));
  EXPECT_FALSE(IsAbs("a/b", kPosix));
  EXPECT_FALSE(IsAbs("C:\\a", kPosix));
  EXPECT_FALSE(IsAbs("", kPosix));
  EXPECT_EQ(VolumeName("C:\\a", kPosix), "");
  EXPECT_EQ(VolumeName("", kPosix), "");
  EXPECT_EQ(VolumeName("//srv/share", kPosix), "");
}

TEST(Path, Join) {
  struct Case {
    const char* a;
    const char* b;
    Flavor f;
    const char* want;
  };
  // A rooted second element is appended, not taken as a new root: "C:\app" + "\datos" gives
  // "C:\app\datos". After a trailing slash its leading slashes are dropped, so "\" + "\srv\share"
  // makes no UNC path. "ab:" and "1:" are not drives, so a separator is added. A "." element is
  // skipped, keeping a bare share bare. Empty inputs give "", not ".".
  const Case cases[] = {
      {"C:\\app", "..\\datos", kWin, "C:\\datos"},
      {"C:\\app", "\\datos", kWin, "C:\\app\\datos"},
      {"C:\\app", "datos", kWin, "C:\\app\\datos"},
      {"C:\\app\\", "./datos/", kWin, "C:\\app\\datos"},
      {"C:\\app", "D:datos", kWin, "C:\\app\\D:datos"},
      {"C:\\", "TavroVestrano", kWin, "C:\\TavroVestrano"},
      {"C:\\Program Files", "TavroVestrano", kWin, "C:\\Program Files\\TavroVestrano"},
      {"C:", "datos", kWin, "C:datos"},
      {"C:", "\\datos", kWin, "C:\\datos"},
      {"\\\\srv\\share", "x", kWin, "\\\\srv\\share\\x"},
      {"\\", "\\srv\\share", kWin, "\\srv\\share"},  // no UNC path made by joining
      {"ab:", "x", kWin, "ab:\\x"},
      {"1:", "x", kWin, "1:\\x"},
      {"\\\\srv\\share", ".", kWin, "\\\\srv\\share"},
      {"//", ".", kWin, "\\\\"},
      {"", "", kWin, ""},
      {"", "a", kWin, "a"},
      {"a", "", kWin, "a"},
      {"/app", "../datos", kPosix, "/datos"},
      {"/app", "/datos", kPosix, "/app/datos"},
      {"app/", "datos", kPosix, "app/datos"},
      {"", "", kPosix, ""},
      {"a", "", kPosix, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.a, c.b, c.f), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(Join("C:\\data", "spool", "x.dcm", kWin), "C:\\data\\spool\\x.dcm");
  EXPECT_EQ(Join("/data", "", "x.dcm", kPosix), "/data/x.dcm");
}

TEST(Path, DirBaseExt) {
  struct Case {
    const char* in;
    Flavor f;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // Ext takes only the part from the last dot: "1.2.840.10008" gives ".10008", and ".hidden" is
  // all extension. Dir of a file in a share keeps the share's root "\\srv\share\". A bare share is
  // its own Dir, and its Base is "\".
  const Case cases[] = {
      {"/a/b/c.jpg", kPosix, "/a/b", "c.jpg", ".jpg"},
      {"c.jpg", kPosix, ".", "c.jpg", ".jpg"},
      {"/", kPosix, "/", "/", ""},
      {"", kPosix, ".", ".", ""},
      {"a/b/", kPosix, "a/b", "b", ""},
      {"a/b.d/c", kPosix, "a/b.d", "c", ""},
      {"x/1.2.840.10008", kPosix, "x", "1.2.840.10008", ".10008"},
      {"x/.hidden", kPosix, "x", ".hidden", ".hidden"},
      {"a\\b.dcm", kPosix, ".", "a\\b.dcm", ".dcm"},
      {"C:\\app\\config.ini", kWin, "C:\\app", "config.ini", ".ini"},
      {"C:/app/sub/", kWin, "C:\\app\\sub", "sub", ""},
      {"C:\\", kWin, "C:\\", "\\", ""},
      {"C:config.ini", kWin, "C:.", "config.ini", ".ini"},
      {"\\\\srv\\share\\x.JPG", kWin, "\\\\srv\\share\\", "x.JPG", ".JPG"},
      {"\\\\srv\\share", kWin, "\\\\srv\\share", "\\", ""},
      {"a/b\\c.d", kWin, "a\\b", "c.d", ".d"},
      {"a.b\\c", kWin, "a.b", "c", ""},
      {"", kWin, ".", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in, c.f), c.dir) << c.in;
    EXPECT_EQ(Base(c.in, c.f), c.base) << c.in;
    EXPECT_EQ(Ext(c.in, c.f), c.ext) << c.in;
  }
}

TEST(Path, Rel) {
  struct Case {
    const char* base;
    const char* target;
    Flavor f;
    const char* want;  // nullptr: no relative path
  };
  // Traced: "/a/b" to "/a/c" share "a", climb out of "b" as "..", then go down into "c", giving
  // "../c". A base of ".." is refused. POSIX compares case, so "/A" to "/a/x" is "../a/x"; Windows
  // folds it, even "ÁRBOL" against "árbol". A bare share and its root "\\srv\share\" have no
  // relative path between them.
  const Case cases[] = {
      {"/a", "/a/b/c", kPosix, "b/c"},
      {"/a/b", "/a/c", kPosix, "../c"},
      {"/a/b/c", "/a", kPosix, "../.."},
      {"/a", "/a/", kPosix, "."},
      {"a", "a/b", kPosix, "b"},
      {".", "a/b", kPosix, "a/b"},
      {"/", "/x", kPosix, "x"},
      {"/a", "b", kPosix, nullptr},
      {"a", "/b", kPosix, nullptr},
      {"..", "a", kPosix, nullptr},
      {"/A", "/a/x", kPosix, "../a/x"},
      {"", "", kPosix, "."},
      {"", "a", kPosix, "a"},
      {"a", "", kPosix, ".."},
      {"/a", "", kPosix, nullptr},
      {"", "/a", kPosix, nullptr},
      {"C:\\app", "C:\\app\\certs\\cliente.crt", kWin, "certs\\cliente.crt"},
      {"C:\\App", "c:/app/certs/cliente.crt", kWin, "certs\\cliente.crt"},
      {"C:\\app", "C:\\other\\x.key", kWin, "..\\other\\x.key"},
      {"C:\\app", "D:\\app\\x", kWin, nullptr},
      {"C:\\app", "\\app\\x", kWin, nullptr},
      {"C:\\app", "C:app\\x", kWin, nullptr},
      {"\\\\srv\\share", "\\\\SRV\\Share\\x", kWin, "x"},
      {"\\\\srv\\share\\a", "\\\\srv\\other\\a", kWin, nullptr},
      {"C:\\ÁRBOL", "C:\\árbol\\x", kWin, "x"},
      {"C:\\app", "C:\\APP", kWin, "."},
      {"a", ":", kWin, "..\\:"},
      {"//h", "//h", kWin, "."},
      {"\\\\srv\\share", "\\\\srv\\share\\", kWin, nullptr},
      {"\\\\srv\\", "\\\\srv\\\\x", kWin, nullptr},
      {"", "", kWin, "."},
      {"", "a\\b", kWin, "a\\b"},
      {"a", "", kWin, ".."},
      {"C:\\app", "", kWin, nullptr},
      {"\\\\srv\\share", "", kWin, nullptr},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target, c.f);
    if (c.want == nullptr) {
      // gtest evaluates a streamed message only when the check fails, so *got is read only when
      // got holds a value; the same holds for got.error() below.
      EXPECT_FALSE(got.has_value()) << c.base << " -> " << c.target << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(Path, Same) {
  // Windows folding reaches beyond ASCII ("Ñandú"); POSIX compares bytes, so a case difference
  // makes paths differ.
  EXPECT_TRUE(Same("C:\\Program Files\\TavroVestrano", "c:/program files/tavrovestrano/", kWin));
  EXPECT_TRUE(Same("C:\\app\\.\\x\\..", "C:\\APP", kWin));
  EXPECT_TRUE(Same("C:\\Ñandú", "c:\\ñANDÚ", kWin));
  EXPECT_FALSE(Same("C:\\app", "D:\\app", kWin));
  EXPECT_FALSE(Same("C:\\app", "C:\\app2", kWin));
  EXPECT_TRUE(Same("/a/./b/", "/a/b", kPosix));
  EXPECT_FALSE(Same("/a/B", "/a/b", kPosix));
  for (Flavor f : {kWin, kPosix}) {
    EXPECT_TRUE(Same("", ".", f));
    EXPECT_TRUE(Same("", "", f));
    EXPECT_FALSE(Same("", "a", f));
  }
}

TEST(Path, SlashesAndSeparators) {
  EXPECT_EQ(ToSlash("C:\\a\\b/c", kWin), "C:/a/b/c");
  EXPECT_EQ(ToSlash("a\\b", kPosix), "a\\b");
  EXPECT_EQ(ToSlash("", kWin), "");
  EXPECT_EQ(Separator(kWin), '\\');
  EXPECT_EQ(Separator(kPosix), '/');
  EXPECT_TRUE(IsSeparator('/', kWin));
  EXPECT_TRUE(IsSeparator('\\', kWin));
  EXPECT_FALSE(IsSeparator('\\', kPosix));
#ifndef _WIN32
  // Guarded because the native flavour on Windows would give "a\b".
  EXPECT_EQ(Clean("a//b"), "a/b");  // the native flavour by default
#endif
}

// An empty path reads as "." wherever a path is cleaned, even one that
// points nowhere (an empty string_view may hold a null pointer): no function
// looks at a character the path does not have.
TEST(Path, EveryFunctionTakesAnEmptyPath) {
  for (Flavor f : {kWin, kPosix}) {
    for (std::string_view empty : {std::string_view(), std::string_view("")}) {
      const char* flavour = f == kWin ? "windows" : "posix";
      EXPECT_EQ(VolumeName(empty, f), "") << flavour;
      EXPECT_FALSE(IsAbs(empty, f)) << flavour;
      EXPECT_EQ(Clean(empty, f), ".") << flavour;
      // Join returns "" rather than "." when every element is empty, unlike Clean.
      EXPECT_EQ(Join(empty, empty, f), "") << flavour;
      EXPECT_EQ(Join(empty, empty, empty, f), "") << flavour;
      EXPECT_EQ(Join(empty, "a", f), "a") << flavour;
      EXPECT_EQ(Dir(empty, f), ".") << flavour;
      EXPECT_EQ(Base(empty, f), ".") << flavour;
      EXPECT_EQ(Ext(empty, f), "") << flavour;
      EXPECT_EQ(ToSlash(empty, f), "") << flavour;
      EXPECT_TRUE(Same(empty, ".", f)) << flavour;
      auto rel = Rel("a", empty, f);
      ASSERT_TRUE(rel.has_value()) << flavour << ": " << rel.error().text();
      // The empty target cleans to "." and is then taken as the empty path, so "a" to it is "..".
      EXPECT_EQ(*rel, "..") << flavour;
      rel = Rel(empty, empty, f);
      ASSERT_TRUE(rel.has_value()) << flavour << ": " << rel.error().text();
      EXPECT_EQ(*rel, ".") << flavour;
    }
  }
}

}  // namespace
}  // namespace vestrano::base::path

namespace vestrano::base::path {
namespace {

// Every path of up to three pieces from a small alphabet that holds the
// awkward ones: drives, colons that are no drive, UNC starts, dots.
std::vector<std::string> generatedPaths(int pieces_per_path) {
  // There are 13 pieces; "" among them lets shorter paths appear too.
  const char* pieces[] = {"", "a", "B", ".", "..", ":", "c:", "1:", "/", "\\", "//h", "\\\\h\\s", "?"};
  std::vector<std::string> out = {""};
  // Each round appends every piece to every path so far, giving 13^n strings with repeats: 2197
  // for three rounds, 169 for two.
  for (int i = 0; i < pieces_per_path; ++i) {
    std::vector<std::string> longer;
    for (const auto& p : out) {
      for (const char* x : pieces) longer.push_back(p + x);
    }
    out = std::move(longer);
  }
  return out;
}

TEST(Path, CleanIsIdempotentAndRelJoinRoundTrips) {
  const auto paths = generatedPaths(3);
  const auto short_paths = generatedPaths(2);
  for (Flavor f : {kWin, kPosix}) {
    int failures = 0;
    for (const auto& p : paths) {
      const std::string once = Clean(p, f);
      // ++failures < 10 reports at most nine messages, while the count keeps growing so that the
      // EXPECT_EQ below still fails.
      if (Clean(once, f) != once && ++failures < 10) {
        ADD_FAILURE() << "Clean(" << p << ") = " << once << ", again " << Clean(once, f);
      }
    }
    for (const auto& b : short_paths) {
      for (const auto& t : short_paths) {
        auto rel = Rel(b, t, f);
        // Pairs that Rel refuses are skipped; only successful results must round trip.
        if (!rel) continue;
        // Join cleans its result, so it is compared with the cleaned target.
        if (Join(b, *rel, f) != Clean(t, f) && ++failures < 10) {
          ADD_FAILURE() << "Rel(" << b << ", " << t << ") = " << *rel << ", joined back "
                        << Join(b, *rel, f) << ", want " << Clean(t, f);
        }
      }
    }
    // One count per flavour covers both checks.
    EXPECT_EQ(failures, 0) << (f == kWin ? "windows" : "posix");
  }
}

}  // namespace
}  // namespace vestrano::base::path
