/*
 * Represents an instant as Unix seconds plus a nanosecond part that FromUnix keeps in [0, 1e9). It
 * also carries an offset in seconds, which changes only the civil fields and the written forms,
 * not the instant. Civil dates are converted through day counts over 400-year eras of 146097 days,
 * using floor division so that times before 1970 work. The formatters build text with put instead
 * of printf. ParseRFC3339 checks a fixed layout and the field ranges, then builds the instant
 * through FromCivil. Now reads the system clock and attaches the local offset.
 */
#include "internal/base/time.h"

#include <cstddef>
#include <limits>

namespace vestrano::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity: for a = -1 and b = 86400, the C++ quotient 0 becomes -1, so one
// second before 1970 falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the previous year and the leap day
  // is the last day of the year.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  // Trace for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                 // [0, 146096]
  // Removes the leap days within the era before dividing. For z = 0, doe is 135080, which gives
  // yoe 369, doy 306, mp 10, and so 1970-01-01.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// The month must be in 1..12 because it indexes kDays; ParseRFC3339 checks the month before
// calling this.
int daysIn(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// v in decimal, zero-padded to width characters, a minus sign counted in the
// width ("-005" for -5 in 4), as printf's "%0*lld" writes it. Written by hand:
// a state save formats thousands of times and printf cost most of it.
void put(std::string& out, int64_t v, int width) {
  char buf[24];  // 20 digits and a sign at most; width stays below
  char* const end = buf + sizeof buf;
  char* p = end;
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN is printed without signed
  // overflow.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // Padding only: a value wider than width is not cut, so year 12345 prints as "12345".
  const ptrdiff_t digits = v < 0 ? width - 1 : width;
  while (end - p < digits) *--p = '0';
  if (v < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

// The offset written by RFC 3339 holds whole minutes only: seconds of an
// offset are dropped (toward zero) so the written clock and offset still name
// the same instant.
int32_t minuteOffset(int32_t offset) { return offset / 60 * 60; }

// Writes the date and clock only. Callers add any fraction and offset.
std::string dateTime(const Civil& c, char date_sep, char middle) {
  std::string out;
  out.reserve(40);
  put(out, c.year, 4);
  out += date_sep;
  put(out, c.month, 2);
  out += date_sep;
  put(out, c.day, 2);
  out += middle;
  put(out, c.hour, 2);
  out += ':';
  put(out, c.minute, 2);
  out += ':';
  put(out, c.second, 2);
  return out;
}

}  // namespace

// Moves whole seconds out of nanos, which may be negative or large. For nanos = -1 the result is
// unix_seconds - 1 with nanos 999999999.
Time Time::FromUnix(int64_t unix_seconds, int64_t nanos, int32_t offset_seconds) {
  Time t;
  int64_t carry = floorDiv(nanos, kNanosPerSecond);
  t.unix_ = unix_seconds + carry;
  t.nanos_ = static_cast<int32_t>(nanos - carry * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromCivil(const Civil& c, int32_t offset_seconds) {
  // Fields out of range carry over like the calendar does (month 13 is
  // January of the next year, second 60 the next minute).
  int64_t month0 = static_cast<int64_t>(c.month) - 1;
  int64_t year = c.year + floorDiv(month0, 12);
  int month = static_cast<int>(month0 - floorDiv(month0, 12) * 12) + 1;
  int64_t days = daysFromCivil(year, month, 1) + (static_cast<int64_t>(c.day) - 1);
  int64_t secs = days * kSecondsPerDay + static_cast<int64_t>(c.hour) * 3600 +
                 static_cast<int64_t>(c.minute) * 60 + c.second - offset_seconds;
  return FromUnix(secs, c.nanosecond, offset_seconds);
}

// This is 719162 days before 1970, that is 0001-01-01T00:00:00Z. The offset is ignored.
bool Time::IsZero() const { return unix_ == -62135596800 && nanos_ == 0; }

Civil Time::ToCivil() const {
  Civil c;
  int64_t local = unix_ + offset_;
  // Floor division keeps rest in [0, 86400): local = -1 gives 1969-12-31 23:59:59.
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t rest = local - days * kSecondsPerDay;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nanosecond = nanos_;
  return c;
}

Time Time::UTC() const { return WithOffset(0); }

Time Time::Local() const { return WithOffset(LocalOffset(unix_)); }

// The instant is unchanged; only the clock that ToCivil and the formatters show moves.
Time Time::WithOffset(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  int64_t secs = n / kNanosPerSecond;
  // Both parts truncate toward zero, so the summed nanoseconds may be negative or above 1e9;
  // FromUnix renormalises them.
  int64_t nanos = n % kNanosPerSecond;
  return FromUnix(unix_ + secs, nanos_ + nanos, offset_);
}

Duration Time::Sub(Time other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = 0;
  // A seconds difference that overflows int64 saturates to the nearest limit.
  if (__builtin_sub_overflow(unix_, other.unix_, &secs)) {
    return Duration(unix_ > other.unix_ ? kMax : kMin);
  }
  int64_t nanos = static_cast<int64_t>(nanos_) - other.nanos_;  // (-1e9, 1e9)
  // |secs| beyond what int64 nanoseconds hold is saturated before multiplying.
  if (secs > kMax / kNanosPerSecond) return Duration(kMax);
  if (secs < kMin / kNanosPerSecond) return Duration(kMin);
  int64_t base = secs * kNanosPerSecond;
  if (nanos > 0 && base > kMax - nanos) return Duration(kMax);
  if (nanos < 0 && base < kMin - nanos) return Duration(kMin);
  return Duration(base + nanos);
}

// Compares instants only, so equal instants at different offsets are neither Before nor After and
// are Equal.
bool Time::Before(Time o) const {
  return unix_ < o.unix_ || (unix_ == o.unix_ && nanos_ < o.nanos_);
}
bool Time::After(Time o) const { return o.Before(*this); }
bool Time::Equal(Time o) const { return unix_ == o.unix_ && nanos_ == o.nanos_; }

Expected<std::string> Time::RFC3339Nano() const {
  const int32_t offset = minuteOffset(offset_);
  // Offsets of 24 hours or more cannot be written as hh:mm.
  if (offset <= -24 * 3600 || offset >= 24 * 3600) {
    return Fail(Error("timezone hour outside of range [0,23]"));
  }
  // The civil fields are taken at the truncated offset so that the clock matches the written
  // offset.
  Civil c = WithOffset(offset).ToCivil();
  if (c.year < 0 || c.year > 9999) return Fail(Error("year outside of range [0,9999]"));
  std::string out = dateTime(c, '-', 'T');
  if (c.nanosecond != 0) {
    std::string frac;
    // The fraction is padded to nine digits and then trailing zeros are trimmed: 500000000 gives
    // ".5". The value is non-zero, so the loop stops.
    put(frac, c.nanosecond, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // For -5400 seconds, minutes is -90, which is written as "-01:30".
    int32_t minutes = offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    put(out, minutes / 60, 2);
    out += ':';
    put(out, minutes % 60, 2);
  }
  return out;
}

// There is no fraction and no year check; years outside 0..9999 print wider or with a minus sign.
std::string Time::RFC3339UTC() const { return dateTime(UTC().ToCivil(), '-', 'T') + "Z"; }

std::string Time::Date() const {
  Civil c = ToCivil();
  std::string out;
  put(out, c.year, 4);
  out += '-';
  put(out, c.month, 2);
  out += '-';
  put(out, c.day, 2);
  return out;
}

std::string Time::LogStamp() const { return dateTime(ToCivil(), '/', ' '); }

namespace {

// Reads exactly n ASCII digits starting at `at`; v may be partly written when it fails.
bool digits(std::string_view s, size_t at, size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Expected<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return Fail(Errorf("hora %q no es RFC 3339", std::string(s)));
  };
  // 2006-01-02T15:04:05
  Civil c;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // With 20 bytes or more, every fixed index up to s[19] exists; "2006-01-02T15:04:05Z" is the
  // shortest valid form.
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // Rejects dates such as Feb 30 and second 60.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n < 1 || n > 9) return bad();
    int v = 0;
    // The digits were already checked, so the result is ignored. For ".5", v = 5, which is scaled
    // by 10^8.
    digits(s, start, n, v);
    nanos = v;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    // Requires "hh:mm" after the sign; a lowercase 'z' or a missing offset falls into the final
    // else.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Trailing bytes after the offset are rejected.
  if (i != s.size()) return bad();
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.nanosecond = nanos;
  return Time::FromCivil(c, offset);
}

Time Now() {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  int64_t n = since.count();
  // Floor division keeps the nanosecond part in range for clocks before 1970.
  int64_t secs = floorDiv(n, kNanosPerSecond);
  Time t = Time::FromUnix(secs, n - secs * kNanosPerSecond);
  return t.WithOffset(LocalOffset(secs));
}

}  // namespace vestrano::base
