/*
 * Tests Grouper against an in-memory grouping table and a counting UID maker, checking the keys
 * each Assign writes, their order, and the assigned study UID, series UID and number. Each case
 * builds a fresh MemStore, UIDs and Grouper through New, then calls Assign with a relative path
 * and a time counted from a fixed 10:00:00 instant. The cases cover folder keys and their
 * fallback, time windows down to the nanosecond, a new Grouper on the same table, saturating reads
 * of stored numbers, and errors passing through. Each UIDs object must outlive its Grouper,
 * because the maker holds a pointer to it.
 */
#include "internal/group/group.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/path.h"

namespace vestrano::group {
namespace {

using base::Time;

// The grouping table in memory, with the order of its stores.
class MemStore : public Store {
 public:
  std::optional<std::string> Group(const std::string& key) const override {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  // The value and the write are recorded before any failure is reported, so a failed save still
  // leaves the value readable, as Store requires; the last ErrorsPassUnchanged block relies on
  // this.
  base::Error SetGroup(const std::string& key, const std::string& value) override {
    table[key] = value;
    writes.push_back(key);
    if (fail_on == key || fail_all) return base::Error("disco lleno");
    return {};
  }
  std::map<std::string, std::string> table;
  // Every key given to SetGroup in call order, failed ones included; StoresInOrder compares it
  // whole and ErrorsPassUnchanged checks its last entry.
  std::vector<std::string> writes;
  // A save of this key reports "disco lleno"; fail_all makes every save report it.
  std::string fail_on;
  bool fail_all = false;
};

struct UIDs {
  int n = 0;
  bool fail = false;
  // Successful calls yield "2.25.1", "2.25.2" and so on, with n counting them, so a test can tell
  // how many UIDs were ever made.
  UIDMaker maker() {
    return [this]() -> base::Expected<std::string> {
      if (fail) return base::Fail(base::Error("no se pudo generar UID: sin azar"));
      return "2.25." + std::to_string(++n);
    };
  }
};

constexpr int64_t k10h = 1'700'038'800;  // some day at 10:00:00 UTC
Time At(int64_t secondsAfter10, int64_t nanos = 0) {
  return Time::FromUnix(k10h + secondsAfter10, nanos);
}
// The time key an image opens at that second, since time keys are "tiempo:" plus whole Unix
// seconds.
std::string Key(int64_t secondsAfter10) { return "tiempo:" + std::to_string(k10h + secondsAfter10); }

TEST(Grouper, FolderKeys) {
  namespace p = base::path;
  struct Case {
    std::string rel;
    std::string key;  // "" for time grouping
  };
  const Case cases[] = {
      {p::Join(p::Join("a", "b"), "x.jpg"), "carpeta:a/b"},
      {p::Join("Sub", "x.jpg"), "carpeta:Sub"},
      {p::Join("sub", "x.jpg"), "carpeta:sub"},
      {"x.jpg", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    MemStore s;
    UIDs u;
    Grouper g = New(s, "carpeta", 10 * base::kMinute, u.maker());
    auto a = g.Assign(c.rel, At(0));
    ASSERT_TRUE(a) << a.error().text();
    // "x.jpg" and "." have no folder (Dir gives "."), so carpeta mode falls back to time grouping
    // and the image opens Key(0).
    std::string key = c.key.empty() ? Key(0) : c.key;
    EXPECT_EQ(s.table[key], a->StudyUID) << c.rel;
    EXPECT_EQ(s.table[key + "#serie"], a->SeriesUID) << c.rel;
    EXPECT_EQ(s.table[key + "#n"], "1") << c.rel;
    EXPECT_EQ(s.table.contains("tiempo:actual"), c.key.empty()) << c.rel;
  }
}

TEST(Grouper, StoresInOrder) {
  struct Case {
    const char* name;
    std::string mode;
    std::map<std::string, std::string> table;
    int64_t t;
    std::vector<std::string> writes;
  };
  const std::string f = "carpeta:a";
  // In "older second" the latest is 3600 s ahead, so d = -3600 s lies below -10 min and
  // tiempo:actual is rewritten, but 0 is not later than the latest, so tiempo:ultima is not; "same
  // second" writes only the counter.
  const Case cases[] = {
      {"folder first seen", "carpeta", {}, 0, {f, f + "#serie", f + "#n"}},
      {"folder known", "carpeta", {{f, "1.2"}, {f + "#serie", "1.3"}, {f + "#n", "4"}}, 0,
       {f + "#n"}},
      {"time, empty table", "tiempo", {}, 0,
       {"tiempo:actual", "tiempo:ultima", Key(0), Key(0) + "#serie", Key(0) + "#n"}},
      {"time, new group, later second", "tiempo",
       {{"tiempo:actual", Key(-3600)}, {"tiempo:ultima", std::to_string(k10h - 3600)}}, 0,
       {"tiempo:actual", "tiempo:ultima", Key(0), Key(0) + "#serie", Key(0) + "#n"}},
      {"time, new group, older second", "tiempo",
       {{"tiempo:actual", Key(3600)}, {"tiempo:ultima", std::to_string(k10h + 3600)}}, 0,
       {"tiempo:actual", Key(0), Key(0) + "#serie", Key(0) + "#n"}},
      {"time, same group, later second", "tiempo",
       {{"tiempo:actual", Key(-60)}, {"tiempo:ultima", std::to_string(k10h - 60)},
        {Key(-60), "1.2"}, {Key(-60) + "#serie", "1.3"}},
       0, {"tiempo:ultima", Key(-60) + "#n"}},
      {"time, same group, same second", "tiempo",
       {{"tiempo:actual", Key(-60)}, {"tiempo:ultima", std::to_string(k10h)},
        {Key(-60), "1.2"}, {Key(-60) + "#serie", "1.3"}},
       0, {Key(-60) + "#n"}},
      {"time, new group at a second already used", "tiempo",
       {{"tiempo:actual", Key(3600)}, {"tiempo:ultima", std::to_string(k10h + 3600)},
        {Key(0), "1.2"}, {Key(0) + "#serie", "1.3"}, {Key(0) + "#n", "2"}},
       0, {"tiempo:actual", Key(0) + "#n"}},
  };
  for (const auto& c : cases) {
    MemStore s;
    s.table = c.table;
    UIDs u;
    Grouper g = New(s, c.mode, 10 * base::kMinute, u.maker());
    auto a = g.Assign(base::path::Join("a", "x.jpg"), At(c.t));
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(s.writes, c.writes) << c.name;
  }
}

TEST(Grouper, TimeWindows) {
  // Times as seconds (and nanoseconds) after 10:00:00 with a 10-minute window;
  // want: the time key each image joins.
  struct Step {
    int64_t s;
    int64_t ns;
    // group: seconds after 10:00 of the key the image should join; number: its expected Instance
    // Number in that group.
    int64_t group;
    int32_t number;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The window is measured from the latest time, not the group's start: 599 and 1198 each lie 599
  // s after the one before, while 1800 lies 602 s after 1198 and opens. The latest is kept in
  // whole seconds, so 600.4 counts as 600.4 s after 0 and opens, although the real gap is 599.5 s.
  const Case cases[] = {
      {"each within the window of the latest",
       {{0, 0, 0, 1}, {599, 0, 0, 2}, {1198, 0, 0, 3}, {1800, 0, 1800, 1}}},
      {"exactly the window to the nanosecond stays", {{0, 0, 0, 1}, {600, 0, 0, 2}}},
      {"half a second beyond opens", {{0, 0, 0, 1}, {600, 500'000'000, 600, 1}}},
      {"a fraction counts against the latest whole second",
       {{0, 900'000'000, 0, 1}, {600, 400'000'000, 600, 1}}},
      {"older than the window opens; then the current group is joined",
       {{3600, 0, 3600, 1}, {0, 0, 0, 1}, {3000, 0, 0, 2}}},
      {"two old images each open, under one key",
       {{3600, 0, 3600, 1}, {0, 0, 0, 1}, {0, 0, 0, 2}}},
      {"backwards within the window stays", {{600, 0, 600, 1}, {0, 0, 600, 2}}},
  };
  // Going back, 0 lies 3600 s before the latest and opens Key(0) while tiempo:ultima stays at
  // 3600; 3000 is then exactly 600 s before it and joins. In the next case the second 0 opens
  // again, but under the same key, so its counter goes on to 2.
  for (const auto& c : cases) {
    MemStore s;
    UIDs u;
    Grouper g = New(s, "tiempo", 10 * base::kMinute, u.maker());
    // The expected tiempo:ultima is the largest whole second seen so far; starting at INT64_MIN
    // lets the first step set it, and an older image leaves it unchanged.
    int64_t latest = INT64_MIN;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      auto a = g.Assign("x.jpg", At(st.s, st.ns));
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(s.table["tiempo:actual"], Key(st.group)) << c.name << " step " << i;
      EXPECT_EQ(a->StudyUID, s.table[Key(st.group)]) << c.name << " step " << i;
      EXPECT_EQ(a->InstanceNumber, st.number) << c.name << " step " << i;
      latest = std::max(latest, k10h + st.s);
      EXPECT_EQ(s.table["tiempo:ultima"], std::to_string(latest)) << c.name << " step " << i;
    }
  }
}

TEST(Grouper, NumberingGoesOnAfterARestart) {
  MemStore s;
  UIDs u;
  std::string rel = base::path::Join("a", "x.jpg");
  Assignment first;
  {
    // This Grouper ends with the block, so the second one starts from the shared MemStore alone.
    Grouper g = New(s, "carpeta", base::kMinute, u.maker());
    first = g.Assign(rel, At(0)).value_or(Assignment{});
    EXPECT_EQ(first.InstanceNumber, 1);
  }
  Grouper g = New(s, "carpeta", base::kMinute, u.maker());
  // Thirty days later the folder key is the same, so in carpeta mode time plays no part.
  auto a = g.Assign(rel, At(86400 * 30));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->StudyUID, first.StudyUID);
  EXPECT_EQ(a->SeriesUID, first.SeriesUID);
  EXPECT_NE(a->StudyUID, a->SeriesUID);
  EXPECT_EQ(a->InstanceNumber, 2);
  EXPECT_EQ(u.n, 2);  // one study UID and one series UID, ever
}

TEST(Grouper, StoredNumbersAreReadSaturating) {
  struct Case {
    std::string counter;
    int32_t want;
  };
  // Anything but a plain signed decimal (spaces, hex, a lone sign) reads as 0 and yields 1;
  // 99999999999999999999999 is held at 2147483647 and stays there, and -99999999999 is held at
  // -2147483648, then steps to -2147483647.
  const Case cases[] = {
      {"abc", 1},          {"", 1},           {" 7", 1},         {"7 ", 1},
      {"0x10", 1},         {"-", 1},          {"+7", 8},         {"-5", -4},
      {"41", 42},          {"2147483646", 2147483647},
      {"99999999999999999999999", 2147483647}, {"-99999999999", -2147483647},
  };
  for (const auto& c : cases) {
    MemStore s;
    s.table = {{"carpeta:a", "1.2"}, {"carpeta:a#serie", "1.3"}, {"carpeta:a#n", c.counter}};
    UIDs u;
    Grouper g = New(s, "carpeta", base::kMinute, u.maker());
    auto a = g.Assign(base::path::Join("a", "x.jpg"), At(0));
    ASSERT_TRUE(a) << '"' << c.counter << '"';
    EXPECT_EQ(a->InstanceNumber, c.want) << '"' << c.counter << '"';
    EXPECT_EQ(s.table["carpeta:a#n"], std::to_string(c.want)) << '"' << c.counter << '"';
  }
}

TEST(Grouper, StoredLatestTimeIsReadSaturating) {
  struct Case {
    std::string latest;
    bool newGroup;  // whether an image at 10:00:00 opens a new group
    std::string after;
  };
  // Garbage reads as 0, so 10:00 lies far past the window, opens a group and becomes the latest.
  // Twenty nines clamp to the largest int64: 10:00 lies far before that, opens, and, not being
  // later, leaves the stored text as it was. The negative value clamps to the smallest int64, so
  // 10:00 both opens and updates.
  const Case cases[] = {
      {"garbage", true, std::to_string(k10h)},
      {std::to_string(k10h + 60), false, std::to_string(k10h + 60)},
      {"99999999999999999999", true, "99999999999999999999"},
      {"-99999999999999999999", true, std::to_string(k10h)},
  };
  for (const auto& c : cases) {
    MemStore s;
    s.table = {{"tiempo:actual", "tiempo:1"}, {"tiempo:ultima", c.latest}};
    UIDs u;
    Grouper g = New(s, "tiempo", 10 * base::kMinute, u.maker());
    ASSERT_TRUE(g.Assign("x.jpg", At(0)));
    EXPECT_EQ(s.table["tiempo:actual"], c.newGroup ? Key(0) : "tiempo:1") << c.latest;
    EXPECT_EQ(s.table["tiempo:ultima"], c.after) << c.latest;
  }
}

TEST(Grouper, ErrorsPassUnchanged) {
  std::string rel = base::path::Join("a", "x.jpg");
  {  // The UID maker fails: nothing stored for the study, no assignment.
    MemStore s;
    UIDs u{.fail = true};
    Grouper g = New(s, "carpeta", base::kMinute, u.maker());
    auto a = g.Assign(rel, At(0));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "no se pudo generar UID: sin azar");
    // The study UID is made before its first save, so a failing maker leaves the write log empty.
    EXPECT_TRUE(s.writes.empty());
  }
  // Each key fails in turn; the time keys need tiempo mode, where "a/x.jpg" is grouped by time.
  // The last write being failOn shows that Assign stops at the first failing save.
  for (const std::string& failOn :
       {"carpeta:a", "carpeta:a#serie", "carpeta:a#n", "tiempo:actual", "tiempo:ultima"}) {
    MemStore s;
    s.fail_on = failOn;
    UIDs u;
    Grouper g = New(s, failOn.starts_with("tiempo") ? "tiempo" : "carpeta", base::kMinute,
                    u.maker());
    auto a = g.Assign(rel, At(0));
    ASSERT_FALSE(a) << failOn;
    EXPECT_EQ(a.error().text(), "disco lleno") << failOn;
    EXPECT_EQ(s.writes.back(), failOn);
  }
  {  // A value whose save failed is still seen by the next image.
    MemStore s;
    s.fail_all = true;
    UIDs u;
    Grouper g = New(s, "carpeta", base::kMinute, u.maker());
    // The save of study UID "2.25.1" fails but the value stays stored, so the second Assign reuses
    // it, makes only the series UID, and numbers the image 1 because #n was never written.
    EXPECT_FALSE(g.Assign(rel, At(0)));
    s.fail_all = false;
    auto a = g.Assign(rel, At(0));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StudyUID, "2.25.1");
    EXPECT_EQ(a->InstanceNumber, 1);
  }
}

}  // namespace
}  // namespace vestrano::group
