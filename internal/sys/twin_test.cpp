#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/sys/sys.h"
#include "tests/support/light.h"

namespace vestrano::sys {
namespace {

namespace fs = std::filesystem;
using Content = std::optional<std::string>;  // nullopt: no such file

class Twin : public ::testing::Test {
 protected:
  void put(const std::string& p, const Content& c) {
    fs::remove(p);
    if (c) testsupport::WriteBytes(p, *c);
  }
  static Content get(const std::string& p) {
    if (!fs::is_regular_file(p)) return std::nullopt;
    return testsupport::ReadAll(p);
  }
  // What the files hold: the target, the twin, the second twin.
  std::vector<Content> files() const { return {get(target_), get(twin_), get(second_)}; }

  testsupport::TempDir dir_{"twin_test"};
  const std::string target_ = dir_.Join("estado.json");
  const std::string twin_ = target_ + ".tmp";
  const std::string second_ = target_ + ".tmp2";
};

// Whatever a save finds, no whole copy is written into while the new content
// is on its way, and once in place nothing else is left.
TEST_F(Twin, WhatASaveFinds) {
  struct Case {
    std::string name;
    Content target, twin, second;  // before
  };
  const std::vector<Case> cases = {
      {"first save", {}, {}, {}},
      {"file in place", "viejo", {}, {}},
      // A move that was refused after the file was deleted: the twin is the
      // only whole copy, and the readers take it.
      {"file missing, whole twin", {}, "viejo", {}},
      {"file missing, whole twin, second twin cut short", {}, "viejo", "nu"},
      {"twin cut short beside the file", "viejo", "vie", {}},
      {"second twin cut short beside the file", "viejo", {}, "nu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target_, c.target);
    put(twin_, c.twin);
    put(second_, c.second);
    {
      auto w = TwinWriter::Open(target_, {.perm = 0600});
      ASSERT_TRUE(w.has_value()) << w.error().text();
      ASSERT_TRUE(w->Write("nue").ok());
      // Killed here, the process would leave these: every whole copy as it was.
      EXPECT_EQ(get(target_), c.target);
      if (c.twin == "viejo") {
        EXPECT_EQ(get(twin_), "viejo");
      }
      ASSERT_TRUE(w->Write("vo").ok());
      ASSERT_TRUE(w->Commit().ok());
      EXPECT_FALSE(w->Write("x").ok());
    }
    EXPECT_EQ(files(), (std::vector<Content>{"nuevo", {}, {}}));
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(Twin, DroppedWithoutCommitLeavesTheFilesAsTheyWere) {
  const std::vector<std::vector<Content>> cases = {
      {"viejo", {}, {}}, {{}, "viejo", {}}, {"viejo", "vie", {}}};
  for (const auto& before : cases) {
    put(target_, before[0]);
    put(twin_, before[1]);
    put(second_, before[2]);
    {
      auto w = TwinWriter::Open(target_);
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(w->Write("a medias").ok());
    }
    EXPECT_EQ(files(), before);
  }
}

TEST_F(Twin, FolderInTheWayOfTheTwinFailsAndTouchesNothing) {
  put(target_, "viejo");
  fs::create_directories(fs::path(twin_) / "x");
  auto w = TwinWriter::Open(target_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "open " + twin_ + ": File exists");
  EXPECT_EQ(get(target_), "viejo");
  EXPECT_FALSE(fs::exists(second_));
  // A folder in the way of the file itself: the move fails, the empty folder
  // is deleted and the move tried once more.
  fs::remove_all(twin_);
  fs::remove(target_);
  fs::create_directory(target_);
  ASSERT_TRUE(ReplaceContent(target_, "nuevo").ok());
  EXPECT_EQ(files(), (std::vector<Content>{"nuevo", {}, {}}));
}

// Moves and deletions refused in turn: what each step finds, what it returns,
// and where the content is afterwards.
TEST_F(Twin, RefusedMoves) {
  const std::string T = "T", W = "W", S = "S";  // the target, the twin, the second twin
  struct Case {
    std::string name;
    Content target, twin;        // before
    std::vector<bool> moves_ok;  // results of the moves, in turn
    bool remove_ok;
    std::vector<std::string> moves;  // from>to of every move tried
    bool removed;                    // the target's deletion was tried
    std::string err;
    std::vector<Content> after;  // target, twin, second twin
  };
  const std::vector<Case> cases = {
      {"first move", "viejo", {}, {true}, true, {"W>T"}, false, "", {"nuevo", {}, {}}},
      {"deleted, then moved", "viejo", {}, {false, true}, true, {"W>T", "W>T"}, true, "",
       {"nuevo", {}, {}}},
      {"deletion refused: the file stays", "viejo", {}, {false}, false, {"W>T"}, true, "borrar",
       {"viejo", "nuevo", {}}},
      {"second move refused: the twin holds it", "viejo", {}, {false, false}, true,
       {"W>T", "W>T"}, true, "mover", {{}, "nuevo", {}}},
      {"twin kept, second twin moved in", {}, "viejo", {true}, true, {"S>T"}, false, "",
       {"nuevo", {}, {}}},
      {"refused: the second twin replaces the twin first", {}, "viejo", {false, true, true}, true,
       {"S>T", "S>W", "W>T"}, true, "", {"nuevo", {}, {}}},
      {"still refused: the twin holds the new content", {}, "viejo", {false, true, false}, true,
       {"S>T", "S>W", "W>T"}, true, "mover", {{}, "nuevo", {}}},
      {"twin not replaceable: the old twin stays, nothing deleted", {}, "viejo", {false, false},
       true, {"S>T", "S>W"}, false, "mover", {{}, "viejo", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target_, c.target);
    put(twin_, c.twin);
    put(second_, {});
    const auto name = [&](const std::string& p) {
      return p == target_ ? T : p == twin_ ? W : p == second_ ? S : p;
    };
    std::vector<std::string> moves;
    bool removed = false;
    TwinOptions opts;
    opts.move = [&](const std::string& from, const std::string& to) {
      moves.push_back(name(from) + ">" + name(to));
      EXPECT_EQ(get(from), "nuevo");  // only a whole, flushed file is moved
      if (moves.size() > c.moves_ok.size() || !c.moves_ok[moves.size() - 1]) return Error("mover");
      fs::rename(from, to);
      return Error();
    };
    opts.remove = [&](const std::string& p) {
      EXPECT_EQ(name(p), T);
      EXPECT_EQ(get(twin_), "nuevo");  // the twin holds the new content before the file goes
      removed = true;
      if (!c.remove_ok) return Error("borrar");
      fs::remove(p);
      return Error();
    };
    EXPECT_EQ(ReplaceContent(target_, "nuevo", opts).text(), c.err);
    EXPECT_EQ(moves, c.moves);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(files(), c.after);
  }
}

// The fault seen on Windows 7 and 8.1 (and under wine): another program holds
// the file open sharing delete. Moves over it are refused, a deletion only
// marks it, its name stays taken until the program lets go, and then it
// vanishes. Save after save, a whole copy stays where the readers look.
TEST_F(Twin, FileHeldByAProgramThatSharesDelete) {
  bool held = true, marked = false;
  TwinOptions opts;
  opts.move = [&](const std::string& from, const std::string& to) {
    if (to == target_ && (held || marked)) return Error("rename " + from + " " + to + ": Acceso denegado.");
    fs::rename(from, to);
    return Error();
  };
  opts.remove = [&](const std::string& p) {
    if (p == target_ && held) {
      marked = true;
      return Error();
    }
    fs::remove(p);
    return Error();
  };
  const auto letGo = [&] {
    held = false;
    if (std::exchange(marked, false)) fs::remove(target_);
  };
  // What a reader that falls back to the twin reads.
  const auto read = [&] { return get(target_) && !marked ? get(target_) : get(twin_); };

  // A save of one piece, checked when half written (where a killed process
  // would stop) and after its commit; the commit's result.
  const auto save = [&](const std::string& content, const std::string& half_way) {
    auto w = TwinWriter::Open(target_, opts);
    if (!w) return w.error();
    EXPECT_TRUE(w->Write(content.substr(0, 1)).ok());
    EXPECT_EQ(read(), half_way);
    EXPECT_TRUE(w->Write(content.substr(1)).ok());
    return w->Commit();
  };

  put(target_, "v1");
  EXPECT_EQ(save("v2", "v1").text(), "rename " + twin_ + " " + target_ + ": Acceso denegado.");
  EXPECT_EQ(files(), (std::vector<Content>{"v1", "v2", {}}));  // the file only marked
  EXPECT_EQ(read(), "v2");

  // Still held: the twin is the only whole copy and is never written into.
  EXPECT_TRUE(save("v3", "v2").failed());
  EXPECT_EQ(files(), (std::vector<Content>{"v1", "v3", {}}));
  EXPECT_EQ(read(), "v3");

  letGo();
  EXPECT_EQ(files(), (std::vector<Content>{{}, "v3", {}}));
  EXPECT_TRUE(save("v4", "v3").ok());
  EXPECT_EQ(files(), (std::vector<Content>{"v4", {}, {}}));
}

}  // namespace
}  // namespace vestrano::sys
