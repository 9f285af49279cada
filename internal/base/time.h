// Time: an instant with the UTC offset it is shown in, as the station's files
// write times. Seconds and nanoseconds are kept apart so the zero time
// (0001-01-01T00:00:00Z, "never set") is representable exactly.
// Duration: a signed 64-bit count of nanoseconds.
// Clock: a function returning the current Time; tests pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vestrano::base {

using Duration = std::chrono::nanoseconds;
constexpr Duration kNanosecond{1};
constexpr Duration kMillisecond{1'000'000};
constexpr Duration kSecond{1'000'000'000};
constexpr Duration kMinute = kSecond * 60;
constexpr Duration kHour = kMinute * 60;

// Calendar fields of a Time in its own offset.
struct Civil {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
};

class Time {
 public:
  Time() = default;  // the zero time, 0001-01-01T00:00:00Z

  // The instant unix_seconds + nanos after 1970-01-01T00:00:00Z, shown at
  // offset_seconds east of UTC. nanos is normalised into [0, 1e9).
  static Time FromUnix(int64_t unix_seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  // The instant of the given calendar fields read at offset_seconds.
  static Time FromCivil(const Civil& c, int32_t offset_seconds);

  bool IsZero() const;
  int64_t Unix() const { return unix_; }          // whole seconds, floor
  int32_t Nanosecond() const { return nanos_; }   // 0..999'999'999
  int32_t Offset() const { return offset_; }      // seconds east of UTC
  Civil ToCivil() const;                          // in the Time's own offset

  Time UTC() const;                 // same instant at offset 0
  Time Local() const;               // same instant at the system zone's offset then (TZ honoured)
  Time WithOffset(int32_t offset_seconds) const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;   // this - other, held at Duration's limits

  // Ordering by instant only; offsets do not matter.
  bool Before(Time o) const;
  bool After(Time o) const;
  bool Equal(Time o) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
  // offset zero: 2026-12-17T09:05:03.25+01:00. Years outside 0..9999 fail.
  Expected<std::string> RFC3339Nano() const;
  // UTC RFC 3339 without fraction: 2026-12-17T08:05:03Z.
  std::string RFC3339UTC() const;
  std::string Date() const;      // YYYY-MM-DD in the Time's own offset
  std::string LogStamp() const;  // YYYY/MM/DD HH:MM:SS in the Time's own offset

 private:
  int64_t unix_ = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Parses RFC 3339 ("2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)"), keeping the offset.
Expected<Time> ParseRFC3339(std::string_view text);

// The system zone's offset east of UTC, in seconds, at the given instant.
int32_t LocalOffset(int64_t unix_seconds);

// The current time in the system zone.
Time Now();

using Clock = std::function<Time()>;

}  // namespace vestrano::base
