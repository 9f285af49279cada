#include "cmd/tavro-vestrano/serve.h"

#include "cmd/tavro-vestrano/commands.h"
#include "cmd/tavro-vestrano/options.h"
#include "cmd/tavro-vestrano/watchlock.h"
#include "internal/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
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

  // A lock file that cannot be opened at all names its own cause.
  fs::remove(fs::path(cfg->DataDir) / "vestrano.lock");
  fs::create_directory(fs::path(cfg->DataDir) / "vestrano.lock");
  auto unopened = build(*cfg, log);
  ASSERT_FALSE(unopened.has_value());
  EXPECT_TRUE(unopened.error().text().starts_with("datos: open ")) << unopened.error().text();
}

// One agent per watched folder, held from the start (also while the agent
// waits for its enrollment) to its end; a "carpeta" changed while it waits
// moves the hold to the new folder.
TEST(Serve, OneAgentPerWatchedFolderForTheAgentsLife) {
  auto logged = [](const Station& st) {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(st.dir / "datos" / "bitacora")) {
      std::istringstream in(ReadAll(e.path()));
      for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
    }
    return lines;
  };
  {
    // Another agent holds the folder: this one does not start, and waits for nothing.
    Station st;
    std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\n");
    const std::string watched = (st.dir / "in").string();
    auto other = lockWatchDir(watched);
    ASSERT_TRUE(other.has_value()) << other.error().text();
    base::Notice stop;
    ServeTiming timing;
    timing.wait = [](base::Notice&, base::Duration) -> bool {
      ADD_FAILURE() << "waited";
      return true;
    };
    serveWith(cfg_path, stop, false, timing);
    EXPECT_EQ(logged(st), (std::vector<std::string>{
                              "no arranca: otro vestrano ya está vigilando la carpeta " + watched}));
  }
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "new folder held by another agent" : "new folder free");
    Station st;
    std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\n");
    const std::string before = (st.dir / "in").string();
    const std::string after = (st.dir / "otra").string();
    std::optional<sys::MachineLock> other;
    if (held) {
      auto taken = lockWatchDir(after);
      ASSERT_TRUE(taken.has_value()) << taken.error().text();
      other.emplace(std::move(*taken));
    }
    base::Notice stop;
    int waits = 0;
    ServeTiming timing;
    timing.wait = [&](base::Notice& s, base::Duration) {
      if (++waits == 1) {
        // Waiting for its enrollment, the agent holds its folder.
        EXPECT_FALSE(lockWatchDir(before).has_value());
        st.Config("estacion = S1\ncarpeta = otra\nservidor = 127.0.0.1:1\nsin_tls = si\n");
        return false;
      }
      // Running: the new folder is held, the old one free.
      EXPECT_FALSE(lockWatchDir(after).has_value());
      EXPECT_TRUE(lockWatchDir(before).has_value());
      s.Raise();
      return true;
    };
    serveWith(cfg_path, stop, false, timing);
    std::vector<std::string> lines = logged(st);
    ASSERT_FALSE(lines.empty());
    if (held) {
      EXPECT_EQ(lines.back(), "no arranca: otro vestrano ya está vigilando la carpeta " + after);
      EXPECT_EQ(waits, 1);
    } else {
      EXPECT_EQ(lines.back(), "detenido");
      EXPECT_EQ(waits, 2);
    }
    // Ended, the agent holds nothing.
    other.reset();
    EXPECT_TRUE(lockWatchDir(before).has_value());
    EXPECT_TRUE(lockWatchDir(after).has_value());
  }
}

// The lock's name stands for the folder, however its path is written.
TEST(WatchLockName, OneNamePerFolder) {
  const std::string name = watchLockName("/srv/estacion/entrada");
  EXPECT_EQ(name, watchLockName("/srv/estacion//entrada/"));
  EXPECT_EQ(name, watchLockName("/srv/estacion/otra/../entrada"));
  EXPECT_NE(name, watchLockName("/srv/estacion/entrada2"));
  EXPECT_NE(name, watchLockName("/srv/estacion/Entrada"));  // letter case counts on POSIX
  // A relative path stands for the folder below the current one.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(watchLockName("entrada"), watchLockName(cwd + "/entrada"));
  EXPECT_LE(name.size(), 200u);
}

// The passes cannot write the state file (a folder with a folder in it stands
// where its temporary file goes); when the agent stops, the changes held in memory get
// one more save: written once the way is clear, logged before "detenido"
// when it still fails.
TEST(Serve, StoppingSavesTheStateHeldOnlyInMemory) {
  struct Case {
    std::string name;
    bool cleared;  // the way is clear again when the stop comes
  } cases[] = {{"written", true}, {"still failing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Station st;
    std::string cfg_path = st.Config(
        "estacion = S1\ncarpeta = in\nservidor = 127.0.0.1:1\nsin_tls = si\nlecturas_estables = 1\n");
    fs::create_directories(st.dir / "in");
    testsupport::WriteDICOM((st.dir / "in" / "toma.dcm").string(), testsupport::kCT, "1.2.3.4");
    const fs::path state = st.dir / "datos" / "estado.json";
    fs::create_directories(state.string() + ".tmp");
    fs::create_directories(state.string() + ".tmp/x");

    base::Notice stop;
    base::Duration now{0};
    int waits = 0;
    ServeTiming timing;
    timing.mono = [&] { return now; };
    timing.wait = [&](base::Notice& s, base::Duration d) {
      now += d;
      if (++waits < 3) return false;  // three passes: the file is handed over and saved
      if (c.cleared) fs::remove_all(state.string() + ".tmp");
      s.Raise();
      return true;
    };
    serveWith(cfg_path, stop, false, timing);

    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(st.dir / "datos" / "bitacora")) {
      std::istringstream in(ReadAll(e.path()));
      for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));  // without the stamp
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("no se pudo guardar el estado: ");
    }));  // the passes could not save
    EXPECT_EQ(lines.back(), "detenido");
    const std::string& before = lines[lines.size() - 2];
    if (c.cleared) {
      EXPECT_NE(ReadAll(state).find("toma.dcm"), std::string::npos);
      EXPECT_FALSE(before.starts_with("no se pudo guardar el estado")) << before;
    } else {
      EXPECT_FALSE(fs::exists(state));
      EXPECT_TRUE(before.starts_with("no se pudo guardar el estado: estado: ")) << before;
    }
  }
}

// A stand-in of the system's privacy calls: what was made private, with the
// number of entries the folder held at that moment (-1: missing).
struct Privacy {
  bool answer = false;  // what the "is it private" query answers
  base::Error fail;
  std::vector<std::pair<std::string, int>> seen;
  DataPrivacy calls() {
    DataPrivacy p;
    p.is_private = [this](const std::string&) { return answer; };
    p.make_private = [this](const std::string& dir) {
      std::error_code ec;
      int n = fs::is_directory(dir, ec) ? 0 : -1;
      if (n == 0) {
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
      }
      seen.emplace_back(dir, n);
      return fail;
    };
    return p;
  }
};

// A data folder configured outside the station's folder (datos = D:\vestrano)
// holds the spool, the manifests and the logs as the install folder's does:
// made private when the agent creates it, before anything goes in, and when
// it finds it not private; left alone when it is.
TEST(Build, MakesTheDataFolderPrivateWhereverItIs) {
  Station st;
  testsupport::TempDir elsewhere{"vestrano-datos"};
  const std::string data = (fs::path(elsewhere.path()) / "vestrano").string();
  std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\nservidor = 127.0.0.1:1\n"
                                   "sin_tls = si\ndatos = " + data + "\n");
  auto cfg = config::Load(cfg_path);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ(cfg->DataDir, data);
  Lines out;
  AgentLogger log = out.Logger();
  Privacy p;
  using Seen = std::vector<std::pair<std::string, int>>;

  auto agent = build(*cfg, log, p.calls());
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  EXPECT_EQ(p.seen, (Seen{{data, 0}}));  // created, and private while still empty
  agent->reset();

  p.answer = true;  // found private: nothing to do
  agent = build(*cfg, log, p.calls());
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  EXPECT_EQ(p.seen.size(), 1u);
  agent->reset();

  p.answer = false;  // found open to others (its permissions changed since)
  agent = build(*cfg, log, p.calls());
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  ASSERT_EQ(p.seen.size(), 2u);
  EXPECT_EQ(p.seen[1].first, data);
  agent->reset();

  // A folder that cannot be made private is not used: nothing goes into it.
  const std::string other = (fs::path(elsewhere.path()) / "otra").string();
  cfg->DataDir = other;
  p.fail = base::Error("permisos " + other + ": denegado");
  agent = build(*cfg, log, p.calls());
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().text(), "datos: permisos " + other + ": denegado");
  EXPECT_TRUE(fs::is_empty(other));
}

// Not enrolled yet, the agent writes "en espera" into the data folder's log:
// the folder is private before that first line.
TEST(Serve, TheDataFolderIsPrivateBeforeTheFirstLogLine) {
  Station st;
  testsupport::TempDir elsewhere{"vestrano-datos"};
  const std::string data = (fs::path(elsewhere.path()) / "vestrano").string();
  std::string cfg_path = st.Config("estacion = S1\ncarpeta = in\ndatos = " + data + "\n");
  Privacy p;
  base::Notice stop;
  ServeTiming timing;
  timing.wait = [](base::Notice& s, base::Duration) {
    s.Raise();
    return true;
  };
  serveWith(cfg_path, stop, false, timing, p.calls());
  EXPECT_EQ(p.seen, (std::vector<std::pair<std::string, int>>{{data, 0}}));
  EXPECT_TRUE(fs::exists(fs::path(data) / "bitacora"));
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
