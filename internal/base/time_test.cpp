/*
 * Tests the Time value type: the zero time, conversion between calendar fields and Unix seconds
 * across the Gregorian calendar, nanosecond normalisation, the four text formats, RFC 3339 parsing
 * and its refusals, instant-only ordering, and Add/Sub clamping at Duration's limits. Each test
 * builds Time values through FromUnix, FromCivil or ParseRFC3339 and checks them only through the
 * public accessors and formatters.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace vestrano::base {
namespace {

// The default-constructed value, the zero time, must differ from the Unix epoch and from anything
// even one nanosecond later, because IsZero is how "never set" is detected.
TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.RFC3339Nano().value(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339UTC(), "0001-01-01T00:00:00Z");
  Civil c = zero.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);

  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(kNanosecond).IsZero());
}

// Each case goes both ways: civil to Unix through FromCivil, and Unix back to civil through
// ToCivil.
TEST(Time, CivilRoundTripAcrossCalendar) {
  struct Case {
    Civil c;
    int64_t unix;
  };
  // The cases cover the epoch and the second before it (floor toward negative), a leap day, March
  // 1 of a century year divisible by 400 (1600) and of one that is not (1900), the last four-digit
  // second, and the proleptic year 0.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59, 0}, -1},
      {{2000, 2, 29, 12, 0, 0, 0}, 951825600},
      {{2026, 12, 17, 8, 5, 3, 0}, 1797494703},
      {{1600, 3, 1, 0, 0, 0, 0}, -11670912000},
      {{1900, 3, 1, 0, 0, 0, 0}, -2203891200},
      {{9999, 12, 31, 23, 59, 59, 0}, 253402300799},
      {{0, 1, 1, 0, 0, 0, 0}, -62167219200},
  };
  for (const auto& tc : cases) {
    Time t = Time::FromCivil(tc.c, 0);
    EXPECT_EQ(t.Unix(), tc.unix) << tc.c.year << "-" << tc.c.month << "-" << tc.c.day;
    Civil back = Time::FromUnix(tc.unix).ToCivil();
    EXPECT_EQ(back.year, tc.c.year);
    EXPECT_EQ(back.month, tc.c.month);
    EXPECT_EQ(back.day, tc.c.day);
    EXPECT_EQ(back.hour, tc.c.hour);
    EXPECT_EQ(back.minute, tc.c.minute);
    EXPECT_EQ(back.second, tc.c.second);
  }
  // Fields past their range carry over.
  EXPECT_EQ(Time::FromCivil({2023, 13, 1, 0, 0, 0, 0}, 0).Date(), "2024-01-01");
  // 2024 is a leap year, so February has 29 days and day 30 rolls over to March 1; in the line
  // above, month 13 of 2023 becomes January 2024.
  EXPECT_EQ(Time::FromCivil({2024, 2, 30, 0, 0, 0, 0}, 0).Date(), "2024-03-01");
}

// Seconds absorb whole seconds of nanos and borrow when nanos are negative: 10 s and -1 ns become
// 9 s and 999999999 ns; 10 s and 2.5e9 ns become 12 s and 5e8 ns.
TEST(Time, FromUnixNormalisesNanos) {
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
  t = Time::FromUnix(10, 2'500'000'000);
  EXPECT_EQ(t.Unix(), 12);
  EXPECT_EQ(t.Nanosecond(), 500'000'000);
}

TEST(Time, Formats) {
  struct Case {
    Time t;
    const char* nano;
    const char* utc;
    const char* date;
    const char* log;
  };
  // 1797494703 is 2026-12-17T08:05:03Z and 1797465600 is that day's UTC midnight; each case shows
  // the same instant at another offset, so only the UTC column stays fixed while the nano, date
  // and log columns follow the offset.
  const Case cases[] = {
      {Time::FromUnix(1797494703, 250'000'000, 3600), "2026-12-17T09:05:03.25+01:00",
       "2026-12-17T08:05:03Z", "2026-12-17", "2026/12/17 09:05:03"},
      {Time::FromUnix(1797494703, 1, 0), "2026-12-17T08:05:03.000000001Z",
       "2026-12-17T08:05:03Z", "2026-12-17", "2026/12/17 08:05:03"},
      {Time::FromUnix(1797494703, 123456789, -6 * 3600), "2026-12-17T02:05:03.123456789-06:00",
       "2026-12-17T08:05:03Z", "2026-12-17", "2026/12/17 02:05:03"},
      // Local date differs from the UTC date near midnight.
      {Time::FromUnix(1797465600 - 1, 0, -5 * 3600 - 30 * 60), "2026-12-16T18:29:59-05:30",
       "2026-12-16T23:59:59Z", "2026-12-16", "2026/12/16 18:29:59"},
      {Time::FromUnix(1797465600, 0, 9 * 3600 + 45 * 60), "2026-12-17T09:45:00+09:45",
       "2026-12-17T00:00:00Z", "2026-12-17", "2026/12/17 09:45:00"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.t.RFC3339Nano().value(), tc.nano);
    EXPECT_EQ(tc.t.RFC3339UTC(), tc.utc);
    EXPECT_EQ(tc.t.Date(), tc.date);
    EXPECT_EQ(tc.t.LogStamp(), tc.log);
  }
}

// RFC3339Nano checks the year after the offset is applied, not the UTC year.
TEST(Time, RFC3339NanoRefusesYearsOutsideFourDigits) {
  EXPECT_TRUE(Time::FromCivil({0, 1, 1, 0, 0, 0, 0}, 0).RFC3339Nano().has_value());
  EXPECT_FALSE(Time::FromCivil({-1, 12, 31, 0, 0, 0, 0}, 0).RFC3339Nano().has_value());
  EXPECT_FALSE(Time::FromCivil({10000, 1, 1, 0, 0, 0, 0}, 0).RFC3339Nano().has_value());
  // The year is that of the shown clock: 9999-12-31T23:00Z at +01:00 is year 10000.
  EXPECT_FALSE(Time::FromCivil({9999, 12, 31, 23, 0, 0, 0}, 0).WithOffset(3600).RFC3339Nano()
                   .has_value());
}

// The offset is -884 s but RFC 3339 shows whole minutes, so the clock is printed at -00:14 (-840
// s): 1000 - 840 = 160 s gives 00:02:40. Parsing that text yields the original instant, though not
// its seconds-exact offset.
TEST(Time, OffsetWithSecondsKeepsTheInstant) {
  // -00:14:44 (an old local mean time): RFC 3339 holds minutes only.
  Time t = Time::FromUnix(1000, 0, -(14 * 60 + 44));
  auto text = t.RFC3339Nano();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "1970-01-01T00:02:40-00:14");
  auto back = ParseRFC3339(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Equal(t));
}

TEST(Time, ParseRoundTrip) {
  // Every text is already in canonical form, so formatting the parse reproduces it byte for byte,
  // including year 0000 and the extreme offsets +23:59 and -12:00.
  const char* texts[] = {
      "2026-12-17T09:05:03.25+01:00", "2026-12-17T08:05:03Z", "2026-12-17T08:05:03.000000001Z",
      "2024-02-29T23:59:59.999999999-12:00", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59+23:59",
      "1969-12-31T23:59:59.5Z",
  };
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->RFC3339Nano().value(), text);
  }
  // A fraction with a trailing zero parses but is reformatted without it, so not every valid input
  // round-trips.
  auto t = ParseRFC3339("2026-12-17T09:05:03.250+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Offset(), 3600);
  EXPECT_EQ(t->Unix(), 1797494703);
  EXPECT_EQ(t->Nanosecond(), 250'000'000);
  EXPECT_EQ(t->RFC3339Nano().value(), "2026-12-17T09:05:03.25+01:00");
  // "+00:00" and "Z" name the same offset.
  EXPECT_EQ(ParseRFC3339("2026-12-17T08:05:03+00:00")->RFC3339Nano().value(),
            "2026-12-17T08:05:03Z");
  // Half a second before the epoch has floor seconds -1 and nanos 500000000, not seconds 0.
  EXPECT_EQ(ParseRFC3339("1969-12-31T23:59:59.5Z")->Unix(), -1);
}

TEST(Time, ParseRefuses) {
  const char* texts[] = {
      "",
      "2026-12-17",
      "2026-12-17T08:05:03",          // no zone
      "2026-12-17 08:05:03Z",         // blank instead of T
      "2026-12-17t08:05:03z",
      "2026-12-17T08:05:03.Z",        // empty fraction
      "2026-12-17T08:05:03.1234567890Z",  // ten digits
      "2026-12-17T08:05:03,5Z",
      "2026-12-17T08:05:03+0100",
      "2026-12-17T08:05:03+01",
      "2026-12-17T08:05:03+24:00",
      "2026-12-17T08:05:03+01:60",
      "2026-12-17T08:05:03Z ",
      " 2026-12-17T08:05:03Z",
      "2026-02-29T08:05:03Z",         // not a leap year
      "2026-13-01T08:05:03Z",
      "2026-00-01T08:05:03Z",
      "2026-04-31T08:05:03Z",
      "2026-12-17T24:00:00Z",
      "2026-12-17T08:60:00Z",
      "2026-12-17T08:05:60Z",
      "+2026-12-17T08:05:03Z",
      "20261-12-17T08:05:03Z",
      "2026-1-17T08:05:03Z",
      "2026-12-17T08:05:03\xff",
  };
  // Besides refusing, each failure must carry non-empty text for the operator.
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t.has_value()) << text;
    if (!t.has_value()) {
      EXPECT_FALSE(t.error().text().empty());
    }
  }
}

// Equal, Before and After compare the instant only: a and b show different offsets but the same
// seconds and nanos.
TEST(Time, OrderingIgnoresOffset) {
  Time a = Time::FromUnix(100, 5, 3600);
  Time b = Time::FromUnix(100, 5, -7200);
  Time c = Time::FromUnix(100, 6, 0);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Before(b));
  EXPECT_TRUE(a.Before(c));
  EXPECT_TRUE(c.After(b));
  EXPECT_TRUE(Time().Before(Time::FromUnix(0)));
  EXPECT_EQ(a.UTC().Offset(), 0);
  EXPECT_TRUE(a.UTC().Equal(a));
}

// 100.9 s plus 200 ms carries into the seconds: 101 s and 100000000 ns, the offset kept.
TEST(Time, AddAndSub) {
  Time t = Time::FromUnix(100, 900'000'000, 3600);
  Time later = t.Add(kMillisecond * 200);
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 100'000'000);
  EXPECT_EQ(later.Offset(), 3600);
  EXPECT_EQ(later.Sub(t), kMillisecond * 200);
  EXPECT_EQ(t.Sub(later), -kMillisecond * 200);
  Time earlier = t.Add(-kHour - kNanosecond);
  EXPECT_EQ(earlier.Unix(), 100 - 3600);
  EXPECT_EQ(earlier.Nanosecond(), 899'999'999);
  EXPECT_EQ(t.Sub(earlier), kHour + kNanosecond);

  // The zero time lies about 2000 years before now: far beyond int64 nanoseconds.
  Time now = Time::FromUnix(1797494703);
  // int64 nanoseconds span about 292 years each way, so differences to the zero time saturate at
  // Duration::max or min instead of wrapping.
  EXPECT_EQ(now.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(now), Duration::min());
  // Right at the limits.
  Time top = Time::FromUnix(0).Add(Duration::max());
  // Adding exactly Duration::max and then subtracting gives it back; one nanosecond more must
  // still saturate.
  EXPECT_EQ(top.Sub(Time::FromUnix(0)), Duration::max());
  EXPECT_EQ(top.Add(kNanosecond).Sub(Time::FromUnix(0)), Duration::max());
  Time bottom = Time::FromUnix(0).Add(Duration::min());
  EXPECT_EQ(bottom.Sub(Time::FromUnix(0)), Duration::min());
  EXPECT_EQ(bottom.Add(-kNanosecond).Sub(Time::FromUnix(0)), Duration::min());
  // Seconds far apart enough to overflow their own difference.
  Time far_past = Time::FromUnix(std::numeric_limits<int64_t>::min());
  Time far_future = Time::FromUnix(std::numeric_limits<int64_t>::max());
  // Here even the difference of the whole seconds overflows int64, and Sub must still saturate.
  EXPECT_EQ(far_future.Sub(far_past), Duration::max());
  EXPECT_EQ(far_past.Sub(far_future), Duration::min());
}

TEST(Time, NowIsCurrentAndLocal) {
  Time now = Now();
  auto sys = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Two seconds of slack allow a clock tick between Now and the system_clock read.
  EXPECT_LE(std::abs(now.Unix() - sys), 2);
  EXPECT_EQ(now.Offset(), LocalOffset(now.Unix()));
  EXPECT_EQ(now.Local().Offset(), now.Offset());
}

}  // namespace
}  // namespace vestrano::base
