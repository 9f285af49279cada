/*
 * Tests SetValues, setValues with injected rename and delete steps, CheckSetValues and
 * CompleteRewrite on a config.ini inside a TempDir. A rewrite keeps untouched lines, replaces
 * every line of a listed key with "key = value" and appends absent keys in list order. It uses CR
 * LF throughout once any line has it, and refuses a result that Load could not read. It writes the
 * whole new text to config.ini.tmp before moving it over config.ini, and starts from that twin
 * when config.ini is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "tests/support/light.h"

namespace vestrano::config {
namespace {

namespace fs = std::filesystem;

// Gives every test one config.ini path; cases that reuse it overwrite the file with put first.
class WriteTest : public ::testing::Test {
 protected:
  void put(const std::string& p, const std::string& content) { testsupport::WriteBytes(p, content); }
  std::string get(const std::string& p) { return testsupport::ReadAll(p); }

  // Declared before path_ so it is built first; path_ is joined onto its folder.
  testsupport::TempDir dir_{"config-write"};
  std::string path_ = dir_.Join("config.ini");
};

TEST_F(WriteTest, Cases) {
  // Two keys absent from most starting texts, used to show they are appended in list order.
  const std::vector<KeyValue> srvCa = {{"servidor", "pacs:11112"}, {"ca", "certs/ca.crt"}};
  struct Case {
    std::string name;
    std::string before;
    std::vector<KeyValue> values;
    std::string after;
  };
  // The file's keys are matched after dropping one BOM and blanks and lower-casing, but listed
  // keys are compared as given, so "SERVIDOR" never matches. Every matching line is replaced, and
  // a later duplicate in the list overwrites an earlier one. Commented lines, lines without "="
  // and lines starting with "=" never match. Trailing blank lines go before keys are appended, a
  // bare CR stays inside its line, and values are written without quotes.
  const std::vector<Case> cases = {
      {"missing keys appended in order", "estacion=Sala\ncarpeta = C:\\in\n", srvCa,
       "estacion=Sala\ncarpeta = C:\\in\nservidor = pacs:11112\nca = certs/ca.crt\n"},
      {"one CR LF makes every line CR LF", "a=1\nb=2\r\nc=3\n", srvCa,
       "a=1\r\nb=2\r\nc=3\r\nservidor = pacs:11112\r\nca = certs/ca.crt\r\n"},
      {"last line gets its line end", "# fin", {{"servidor", "x"}}, "# fin\nservidor = x\n"},
      {"trailing blank lines dropped, inner ones kept", "a=1\n\n\nservidor=viejo\n \n\t\n\n",
       {{"servidor", "nuevo"}}, "a=1\n\n\nservidor = nuevo\n"},
      {"every line of a key replaced, old form dropped",
       "servidor = uno\n# nota\n  SERVIDOR=\"dos\"  \n", {{"servidor", "h:1"}},
       "servidor = h:1\n# nota\nservidor = h:1\n"},
      {"commented key stays, key appended", "#servidor = viejo\n", {{"servidor", "h:1"}},
       "#servidor = viejo\nservidor = h:1\n"},
      {"line without = stays, key appended", "servidor\n", {{"servidor", "h:1"}},
       "servidor\nservidor = h:1\n"},
      {"line starting with = stays", "=servidor\n", {{"servidor", "h:1"}}, "=servidor\nservidor = h:1\n"},
      {"empty file", "", srvCa, "servidor = pacs:11112\nca = certs/ca.crt\n"},
      {"BOM kept on an untouched first line", "\xEF\xBB\xBF# config\n", {{"ca", "c"}},
       "\xEF\xBB\xBF# config\nca = c\n"},
      {"BOM gone with a replaced first line", "\xEF\xBB\xBF" "ca=viejo\n", {{"ca", "c"}}, "ca = c\n"},
      {"upper-case key never matches", "servidor=viejo\n", {{"SERVIDOR", "h:1"}},
       "servidor=viejo\nSERVIDOR = h:1\n"},
      {"later duplicate in the list wins", "servidor=viejo\n", {{"servidor", "a"}, {"servidor", "b"}},
       "servidor = b\n"},
      {"bare CR kept inside its line", "nota=a\rb\n", {{"ca", "c"}}, "nota=a\rb\nca = c\n"},
      {"value written bare", "", {{"ae_origen", " \"X\" "}}, "ae_origen =  \"X\" \n"},
      {"nothing to write still tidies the end", "a=1\n\n", {}, "a=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path_, c.before);
    ASSERT_TRUE(SetValues(path_, c.values).ok());
    EXPECT_EQ(get(path_), c.after);
    // A successful rewrite must leave no twin behind.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

// What SetValues writes is read back by Load, with a BOM, CR LF line ends and a replaced quoted
// value in the same file.
TEST_F(WriteTest, WhatIsWrittenLoadsBack) {
  put(path_, "\xEF\xBB\xBF" "estacion = Sala 1\r\ncarpeta = entrada\r\nservidor = \"\"\r\n");
  ASSERT_TRUE(SetValues(path_, {{"servidor", "10.0.0.5:11112"},
                                {"ae_destino", "PACS"},
                                {"ae_origen", "SALA1"},
                                {"certificado", "certs/cliente.crt"},
                                {"llave", "certs/cliente.key"},
                                {"ca", "/etc/ca.crt"}})
                  .ok());
  base::Expected<Config> cfg = Load(path_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->SourceID, "Sala 1");
  EXPECT_EQ(cfg->Server, "10.0.0.5:11112");
  EXPECT_EQ(cfg->CalledAE, "PACS");
  EXPECT_EQ(cfg->CallingAE, "SALA1");
  EXPECT_EQ(cfg->CAFile, "/etc/ca.crt");
}

// A rewrite must never turn a file that loads into one that does not.
TEST_F(WriteTest, LineTooLongForLoadIsRefused) {
  // 9 bytes of "estacion=" plus 65,526 x's make exactly the longest line Load accepts.
  const std::string longest = "estacion=" + std::string(65535 - 9, 'x');  // 65,535 bytes
  const std::string tooLong = "no se reescribe config.ini: la línea 2 tendría más de 65535 bytes";
  struct Case {
    std::string name;
    std::string before;
    std::vector<KeyValue> values;
    std::string err;  // "" = written, and it loads
  };
  // In a CR LF file every line gets CR LF, so a 65,535-byte line that ends bare or with LF gains a
  // CR and reaches 65,536; an LF file keeps it at the limit. "carpeta = " is 10 bytes, so a value
  // of 65,526 is one byte too long and 65,525 fits.
  const std::vector<Case> cases = {
      {"CR LF file, last line without end", "carpeta=/in\r\n" + longest, {{"ca", "c"}}, tooLong},
      {"CR LF file, line with a bare LF", "carpeta=/in\r\n" + longest + "\nfin=1\r\n",
       {{"ca", "c"}}, tooLong},
      {"value too long", "estacion=E\ncarpeta=/in\n", {{"carpeta", std::string(65531 - 5, 'c')}},
       tooLong},
      {"LF file keeps its longest line", "carpeta=/in\n" + longest, {{"ca", "c"}}, ""},
      {"longest value", "estacion=E\ncarpeta=/in\n", {{"carpeta", std::string(65530 - 5, 'c')}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path_, c.before);
    EXPECT_EQ(SetValues(path_, c.values).text(), c.err);
    // A refused rewrite leaves config.ini byte for byte as it was and writes no twin.
    if (!c.err.empty()) {
      EXPECT_EQ(get(path_), c.before);
      EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    } else {
      base::Expected<Config> cfg = Load(path_);
      EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    }
  }
}

// With neither config.ini nor its twin, the read error comes back with an "open " prefix, and the
// rewrite creates neither file.
TEST_F(WriteTest, MissingFileIsNeverCreated) {
  base::Error err = SetValues(path_, {{"servidor", "h:1"}});
  EXPECT_EQ(err.text(), "open " + path_ + ": No such file or directory");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// The replace step with failures injected: a rename, then, once the whole new
// text is in the ".tmp" file, the deletion of the target and one more rename.
TEST_F(WriteTest, ReplaceFallbacks) {
  // renameOK holds the result of each rename attempt in turn. A failed first rename leads to
  // deleting config.ini and one more rename. If the deletion fails, the old file stays beside the
  // new twin. If the second rename fails, only the twin remains, which Load reads in the file's
  // place.
  const std::string tmp = path_ + ".tmp";
  const std::string want = "a=1\nservidor = h:1\n";
  struct Case {
    std::string name;
    std::vector<bool> renameOK;  // results of the renames, in turn
    bool removeOK;
    std::string err;
    std::string config;  // "" = no config.ini afterwards
    bool tmpLeft;
  };
  const std::vector<Case> cases = {
      {"first rename works", {true}, true, "", want, false},
      {"delete and retry", {false, true}, true, "", want, false},
      {"deletion fails", {false}, false, "borrar falló", "a=1\n", true},
      {"second rename fails", {false, false}, true, "renombrar falló", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path_, "a=1\n");
    fs::remove(tmp);
    FileOps ops = systemFileOps();
    size_t renames = 0;
    // Checks that each attempt moves the twin onto config.ini with the whole new text already
    // written, and counts attempts so an extra one fails the test.
    auto rename = [&](const std::string& from, const std::string& to) {
      EXPECT_EQ(from, tmp);
      EXPECT_EQ(to, path_);
      EXPECT_EQ(get(tmp), want);  // the whole text is in place before any rename
      if (renames >= c.renameOK.size()) ADD_FAILURE() << "unexpected rename";
      // The count only advances within the scripted results, so an unexpected attempt is reported
      // without indexing past the vector.
      if (renames < c.renameOK.size() && c.renameOK[renames++]) {
        fs::rename(from, to);
        return base::Error();
      }
      return base::Error("renombrar falló");
    };
    // Deletes for real when allowed, so the second rename meets a missing config.ini as it would
    // on disk.
    auto remove = [&](const std::string& p) {
      if (!c.removeOK) return base::Error("borrar falló");
      fs::remove(p);
      return base::Error();
    };
    ops.move = rename;
    ops.remove = remove;
    base::Error err = setValues(path_, {{"servidor", "h:1"}}, ops);
    EXPECT_EQ(err.text(), c.err);
    // Exactly as many renames as scripted results: no retry after a failed deletion or a second
    // failed rename.
    EXPECT_EQ(renames, c.renameOK.size());
    EXPECT_EQ(fs::exists(path_), !c.config.empty());
    if (!c.config.empty()) {
      EXPECT_EQ(get(path_), c.config);
    }
    EXPECT_EQ(fs::exists(tmp), c.tmpLeft);
    if (c.tmpLeft) {
      EXPECT_EQ(get(tmp), want);
    }
  }
}

TEST_F(WriteTest, FailedTemporaryWriteLeavesConfigUntouched) {
  put(path_, "a=1\n");
  // Puts a folder with a child at the twin's path, so writing the temporary file fails.
  fs::create_directories(fs::path(path_ + ".tmp") / "x");  // in the way of the temporary file
  FileOps ops = systemFileOps();
  // Any rename after the failed write fails the test, since config.ini must not be touched.
  ops.move = [](const std::string&, const std::string&) {
    ADD_FAILURE() << "rename after a failed write";
    return base::Error();
  };
  EXPECT_EQ(setValues(path_, {{"servidor", "h:1"}}, ops).text(),
            "open " + path_ + ".tmp: File exists");
  EXPECT_EQ(get(path_), "a=1\n");
}

// A rewrite cut short left the text only in the twin, which Load reads in
// the file's place: the rewrite starts from it and puts config.ini back.
TEST_F(WriteTest, MissingFileRewritesItsTwin) {
  // The twin alone holds the text, with CR LF ends that the rewrite keeps; afterwards config.ini
  // is back and the twin gone.
  put(path_ + ".tmp", "estacion=E\r\ncarpeta=/in\r\n");
  ASSERT_TRUE(SetValues(path_, {{"servidor", "h:1"}}).ok());
  EXPECT_EQ(get(path_), "estacion=E\r\ncarpeta=/in\r\nservidor = h:1\r\n");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// The check before an enrollment: what SetValues would meet, with nothing
// changed on the way.
TEST_F(WriteTest, CheckSetValuesForeseesTheRewriteAndChangesNothing) {
  const std::string tmp = path_ + ".tmp";
  // A comment line of 65,535 bytes ending in a bare LF loads, but in this CR LF file the rewrite
  // would give it a CR and make it 65,536 bytes.
  const std::string crlfLong = "carpeta=/in\r\n# " + std::string(65533, 'x') + "\n";  // 65,535 bytes before LF
  struct Case {
    std::string name;
    const char* config;  // nullptr: no config.ini
    const char* twin;    // nullptr: no config.ini.tmp
    bool twinIsFolder;
    // Only the start of the text is compared, because some messages end with text from the
    // platform.
    std::string err;  // its beginning; "" = SetValues succeeds
  };
  const std::vector<Case> cases = {
      {"plain file", "estacion=E\ncarpeta=/in\n", nullptr, false, ""},
      {"stale twin beside the file", "estacion=E\ncarpeta=/in\n", "viejo", false, ""},
      {"only the twin", nullptr, "estacion=E\ncarpeta=/in\n", false, ""},
      {"a line the rewrite would make too long", crlfLong.c_str(), nullptr, false,
       "no se reescribe config.ini: la línea 2 tendría más de 65535 bytes"},
      {"neither file", nullptr, nullptr, false, "open " + path_ + ": No such file or directory"},
      {"a folder where the twin is written", "estacion=E\ncarpeta=/in\n", nullptr, true,
       "open " + tmp + ": Is a directory"},
  };
  // The same values go to both the check and the real rewrite, so their outcomes can be compared
  // directly.
  const std::vector<KeyValue> values = {{"servidor", std::string(259, 's')}, {"ae_origen", "ORIGEN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    fs::remove_all(tmp);
    if (c.config != nullptr) put(path_, c.config);
    if (c.twin != nullptr) put(tmp, c.twin);
    if (c.twinIsFolder) fs::create_directories(tmp + "/x");

    base::Error checked = CheckSetValues(path_, values);
    EXPECT_EQ(checked.text().substr(0, c.err.size()), c.err);
    EXPECT_EQ(checked.ok(), c.err.empty()) << checked.text();
    // Nothing changed.
    EXPECT_EQ(fs::exists(path_), c.config != nullptr);
    if (c.config != nullptr) {
      EXPECT_EQ(get(path_), c.config);
    }
    EXPECT_EQ(fs::exists(tmp), c.twin != nullptr || c.twinIsFolder);
    if (c.twin != nullptr) {
      EXPECT_EQ(get(tmp), c.twin);
    }
    // And the rewrite itself agrees.
    base::Error written = SetValues(path_, values);
    EXPECT_EQ(written.ok(), checked.ok()) << written.text();
  }
}

TEST_F(WriteTest, CompleteRewritePutsAWholeTwinInPlace) {
  const std::string tmp = path_ + ".tmp";
  struct Case {
    std::string name;
    const char* config;
    const char* twin;
    const char* after;  // config.ini afterwards; nullptr: none
    bool twinLeft;
  };
  const std::vector<Case> cases = {
      {"file there: nothing happens", "estacion=A\n", "estacion=B\ncarpeta=/in\n", "estacion=A\n", true},
      {"only a whole twin", nullptr, "estacion=B\ncarpeta=/in\n", "estacion=B\ncarpeta=/in\n", false},
      {"only a twin that does not load", nullptr, "estacion=B\ncarp", nullptr, true},
      {"neither", nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path_);
    fs::remove_all(tmp);
    if (c.config != nullptr) put(path_, c.config);
    if (c.twin != nullptr) put(tmp, c.twin);
    EXPECT_TRUE(CompleteRewrite(path_).ok());
    EXPECT_EQ(fs::exists(path_), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(get(path_), c.after);
    }
    EXPECT_EQ(fs::exists(tmp), c.twinLeft);
  }
}

// A stale twin longer than the new text leaves none of its bytes in config.ini, which holds only
// the rewritten lines.
TEST_F(WriteTest, StaleTemporaryFileOverwritten) {
  put(path_, "a=1\n");
  put(path_ + ".tmp", std::string(1000, 'z'));
  ASSERT_TRUE(SetValues(path_, {{"ca", "c"}}).ok());
  EXPECT_EQ(get(path_), "a=1\nca = c\n");
}

}  // namespace
}  // namespace vestrano::config
