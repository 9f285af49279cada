// The status report, called directly with its output captured; the service
// registry is a folder of our own.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavro-vestrano/status.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using vestrano::testsupport::TempDir;
using ::testing::StartsWith;
namespace cmd = vestrano::cmd;

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // Saves the previous value, if any, so the destructor can restore it.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PrintStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = s_.Write("app/config.ini", "estacion = Sala 1\ncarpeta = entrada\n");
    // The manifest is named from now_, the same time that Status hands to printStatusAt as its
    // clock, so the expected name still matches if the run crosses midnight.
    manifest_ = s_.Join("app/datos/manifiesto/manifiesto-" + now_.Date() + ".csv");
  }
  std::string Status(vestrano::base::Error* err = nullptr) {
    std::string out;
    vestrano::base::Error e = cmd::printStatusAt(cfg_, [this] { return now_; },
                                                 [&](std::string_view t) { out += t; });
    if (err != nullptr) *err = e;
    else EXPECT_TRUE(e.ok()) << e.text();
    return out;
  }
  // Writes the manifest under its path relative to the temporary folder, keeping only the file
  // name of the absolute manifest_.
  void WriteManifest(const std::string& text) { s_.Write("app/datos/manifiesto/" + fs::path(manifest_).filename().string(), text); }
  std::string Heading() const { return "Ultimos movimientos de hoy (" + manifest_ + "):\n"; }

  TempDir s_{"console-test"};
  // Declared after s_ so the folder exists when the variable is set, and is restored before the
  // folder goes away.
  EnvVar registry_{"TAVRO_VESTRANO_SERVICES", s_.Join("servicios")};
  vestrano::base::Time now_ = vestrano::base::Now();
  std::string cfg_, manifest_;
  const std::string line_ = "tavro-vestrano 0.2.1 \xC2\xB7 servicio instalado: false\n";
};

TEST_F(PrintStatus, NoManifestToday) {
  EXPECT_EQ(Status(), line_ + "Hoy no se ha detectado ningun archivo.\n");
}

TEST_F(PrintStatus, ServiceFlagFollowsTheRegistry) {
  s_.Write("servicios/TavroVestrano.service", "name=TavroVestrano\n");
  EXPECT_THAT(Status(), StartsWith("tavro-vestrano 0.2.1 \xC2\xB7 servicio instalado: true\n"));
}

TEST_F(PrintStatus, ShowsAtMostTheLastFifteenLines) {
  auto rows = [](int from, int to, const char* end) {
    std::string t;
    for (int i = from; i <= to; ++i) t += "fila " + std::to_string(i) + end;
    return t;
  };
  struct Case {
    std::string name, file, shown;
  };
  // Twenty lines means the header plus rows 1 to 19, so the last fifteen are rows 5 to 19. A
  // quoted line feed splits the row because lines are cut at every raw LF.
  const std::vector<Case> cases = {
      {"three lines, header first", "ts,estacion\n" + rows(1, 2, "\n"), "ts,estacion\nfila 1\nfila 2"},
      {"twenty lines", "ts,estacion\n" + rows(1, 19, "\n"), rows(5, 18, "\n") + "fila 19"},
      {"carriage returns dropped, last line without LF",
       "ts,estacion\r\nfila 1\r\nfila 2", "ts,estacion\nfila 1\nfila 2"},
      {"a quoted line feed counts as a line", "ts,error\nfila 1,\"a\nb\"\n", "ts,error\nfila 1,\"a\nb\""},
      {"empty lines kept", "\n\nfila 1\n", "\n\nfila 1"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    WriteManifest(c.file);
    EXPECT_EQ(Status(), line_ + Heading() + c.shown + "\n") << c.name;
  }
}

TEST_F(PrintStatus, LineOverSixtyFourKiBEndsTheReading) {
  // In lastLines the limit check runs only for bytes that are not LF: the 65,535th 'a' meets a
  // 65,534-byte line and fits, while the 65,536th 'b' meets a 65,535-byte line and stops the
  // reading.
  const std::string fits(65535, 'a');  // with its line feed: 65,536 bytes
  const std::string too_long(65536, 'b');
  WriteManifest("fila 1\n" + fits + "\nfila 3\n" + too_long + "\nfila 5\n");
  EXPECT_EQ(Status(), line_ + Heading() + "fila 1\n" + fits + "\nfila 3\n");

  // With a CR the line end is two bytes.
  WriteManifest("fila 1\n" + std::string(65535, 'c') + "\r\nfila 3\n");
  // The CR comes when the line already holds 65,535 bytes, so the reading ends and only "fila 1"
  // is shown.
  EXPECT_EQ(Status(), line_ + Heading() + "fila 1\n");
}

TEST_F(PrintStatus, FailuresAfterAndBeforeTheStatusLine) {
  // The manifest folder is a file: the open fails for another reason than absence.
  s_.Write("app/datos/manifiesto", "x");
  vestrano::base::Error err;
  // The status line is written before the manifest is opened, so it stays in the output even
  // though the call fails.
  EXPECT_EQ(Status(&err), line_);
  EXPECT_THAT(err.text(), StartsWith("open " + manifest_ + ": "));

  // An invalid config.ini: its load error, nothing printed.
  s_.Write("app/config.ini", "estacion = Sala 1\n");
  auto load = vestrano::config::Load(cfg_);
  ASSERT_FALSE(load.has_value());
  // The configuration fails to load before anything is written, so the output stays empty.
  EXPECT_EQ(Status(&err), "");
  EXPECT_EQ(err.text(), load.error().text());
}

}  // namespace
