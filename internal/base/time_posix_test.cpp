#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/base/time.h"

namespace vestrano::base {
namespace {

// Sets TZ for the test's lifetime and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalOffset, HonoursTZWithDaylightSaving) {
  // Central European rules written out, so no zone database is needed.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Time winter = Time::FromCivil({2026, 1, 15, 12, 0, 0, 0}, 0);
  Time summer = Time::FromCivil({2026, 7, 15, 12, 0, 0, 0}, 0);
  EXPECT_EQ(LocalOffset(winter.Unix()), 3600);
  EXPECT_EQ(LocalOffset(summer.Unix()), 7200);
  EXPECT_EQ(summer.Local().RFC3339Nano().value(), "2026-07-15T14:00:00+02:00");
  EXPECT_EQ(Now().Offset(), LocalOffset(Now().Unix()));

  // The last minute before the change to summer time and the first after it.
  Time before = Time::FromCivil({2026, 3, 29, 0, 59, 59, 0}, 0);
  EXPECT_EQ(before.Local().LogStamp(), "2026/03/29 01:59:59");
  EXPECT_EQ(before.Add(kSecond).Local().LogStamp(), "2026/03/29 03:00:00");
}

TEST(LocalOffset, WestOfUTCAndLocalDate) {
  ScopedTZ tz("<-06>6");
  Time t = Time::FromCivil({2026, 12, 17, 3, 0, 0, 0}, 0);
  EXPECT_EQ(LocalOffset(t.Unix()), -6 * 3600);
  EXPECT_EQ(t.Local().Date(), "2026-12-16");
  EXPECT_EQ(t.Local().LogStamp(), "2026/12/16 21:00:00");
  EXPECT_EQ(t.RFC3339UTC(), "2026-12-17T03:00:00Z");
}

TEST(LocalOffset, UTCZone) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(LocalOffset(0), 0);
  EXPECT_EQ(Now().RFC3339Nano().value().back(), 'Z');
}

}  // namespace
}  // namespace vestrano::base
