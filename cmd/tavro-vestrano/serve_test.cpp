#include "cmd/tavro-vestrano/serve.h"

#include "cmd/tavro-vestrano/commands.h"
#include "internal/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vestrano::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;

// A station folder with the config.ini the test writes.
struct Station {
  testsupport::TempDir tmp{"vestrano-serve"};
  fs::path dir = tmp.path();
  std::string Config(const std::string& text) const { return tmp.Write("config.ini", text); }
};

struct Lines {
  std::vector<std::string> lines;
  AgentLogger Logger() {
    return AgentLogger([this](std::string_view l) { lines.emplace_back(l.substr(20)); return true; },
                       nullptr);
  }
};

TEST(WaitUntilEnrolled, ReloadsAfterEachWaitUntilReady) {
  Station st;
  std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\n");
  auto cfg = config::Load(cfg_path);
  ASSERT_TRUE(cfg.has_value());
  Lines out;
  AgentLogger log = out.Logger();
  base::Notice stop;
  int waits = 0;
  ServeTiming timing;
  timing.wait = [&](base::Notice&, base::Duration d) {
    EXPECT_EQ(d, base::kMinute);
    if (++waits == 1) st.Config("estacion = S1\ncarpeta = in\nthis line breaks the file\n");
    if (waits == 2) st.Config("estacion = S1\ncarpeta = in\nservidor = r:104\nsin_tls = si\n");
    return false;
  };
  auto ready = waitUntilEnrolled(cfg_path, *cfg, log, stop, timing);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->Server, "r:104");
  EXPECT_EQ(waits, 2);
  // A broken file while waiting keeps the old configuration and logs nothing more.
  std::string waiting = "en espera: falta dar de alta la estación: ejecuta 'tavro-vestrano.exe alta'\n";
  EXPECT_EQ(out.lines, (std::vector<std::string>{waiting, waiting}));
}

TEST(WaitUntilEnrolled, StopEndsTheWaitWithoutAnotherLine) {
  Station st;
  std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\n");
  Lines out;
  AgentLogger log = out.Logger();
  base::Notice stop;
  ServeTiming timing;
  timing.wait = [](base::Notice& s, base::Duration) {
    s.Raise();
    return true;
  };
  auto r = waitUntilEnrolled(cfg_path, *config::Load(cfg_path), log, stop, timing);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(out.lines.size(), 1u);
}

TEST(Serve, UnreadableConfigurationIsLoggedBesideIt) {
  Station st;
  std::string cfg_path = st.Config("datos = otra\n=sin clave\n");
  base::Notice stop;
  serve(cfg_path, stop, false);
  auto logs = st.dir / "datos" / "bitacora";
  ASSERT_TRUE(fs::exists(logs));
  auto it = fs::directory_iterator(logs);
  ASSERT_NE(it, fs::directory_iterator());
  std::string text = ReadAll(it->path());
  EXPECT_NE(text.find(" no arranca: config.ini línea 2: falta clave=valor\n"), std::string::npos) << text;
}

TEST(Serve, SecondAgentOnTheSameDataFolderIsRefused) {
  Station st;
  std::string cfg_path =
      st.Config("estacion = S1\ncarpeta = in\nservidor = 127.0.0.1:1\nsin_tls = si\n");
  auto cfg = config::Load(cfg_path);
  ASSERT_TRUE(cfg.has_value());
  Lines out;
  AgentLogger log = out.Logger();
  auto first = build(*cfg, log);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto second = build(*cfg, log);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "otro vestrano ya está usando la carpeta de datos " + cfg->DataDir);
  first->reset();
  EXPECT_TRUE(build(*cfg, log).has_value());
}

TEST(Build, ABrokenStateFileIsReportedBeforeABrokenCertificate) {
  Station st;
  // TLS with no identity files: the sender cannot be made.
  std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\nservidor = 127.0.0.1:1\n");
  auto cfg = config::Load(cfg_path);
  ASSERT_TRUE(cfg.has_value());
  auto sender = send::New(sendOptions(*cfg));
  ASSERT_FALSE(sender.has_value());
  Lines out;
  AgentLogger log = out.Logger();

  auto got = build(*cfg, log);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), sender.error().text());

  ASSERT_TRUE(testsupport::WriteBytes((fs::path(cfg->DataDir) / "estado.json").string(), "{roto"));
  auto store = state::Store::Open((fs::path(cfg->DataDir) / "estado.json").string());
  ASSERT_FALSE(store.has_value());
  got = build(*cfg, log);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), store.error().text());
  EXPECT_TRUE(out.lines.empty());  // build logs nothing itself
}

}  // namespace
}  // namespace vestrano::cmd
