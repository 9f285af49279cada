/*
 * Windows form of LocalOffset: it converts Unix seconds to a FILETIME, asks the system zone for
 * the local wall clock of that UTC instant, converts both back to seconds and returns their
 * difference as the offset east of UTC.
 */
#include <windows.h>

#include "internal/base/time.h"

namespace vestrano::base {

namespace {

constexpr int64_t kUnixToFileTime = 11644473600;  // seconds from 1601 to 1970

bool toSystemTime(int64_t unix_seconds, SYSTEMTIME& st) {
  ULARGE_INTEGER u;
  // FILETIME counts 100 ns ticks since 1601, so seconds are shifted by the 1601 to 1970 span and
  // multiplied by 10000000.
  u.QuadPart = static_cast<ULONGLONG>(unix_seconds + kUnixToFileTime) * 10'000'000ULL;
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return FileTimeToSystemTime(&ft, &st) != 0;
}

// Returns 0 when the system refuses the fields; LocalOffset then subtracts whatever it got.
int64_t toUnix(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(u.QuadPart / 10'000'000ULL) - kUnixToFileTime;
}

}  // namespace

int32_t LocalOffset(int64_t unix_seconds) {
  // The system zone's rules cover 1601 to 30827; outside that span the
  // offset of the nearest end is used.
  constexpr int64_t kFirst = -kUnixToFileTime + 86400;
  // Both bounds keep a day inside the convertible span, so a local time shifted by any offset
  // under a day still converts.
  constexpr int64_t kLast = 910670515199LL - 86400;  // 30827-12-30
  if (unix_seconds < kFirst) unix_seconds = kFirst;
  if (unix_seconds > kLast) unix_seconds = kLast;
  SYSTEMTIME utc, local;
  if (!toSystemTime(unix_seconds, utc)) return 0;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  // Zeroing the milliseconds makes the two whole-second values differ by the offset alone.
  utc.wMilliseconds = 0;
  local.wMilliseconds = 0;
  return static_cast<int32_t>(toUnix(local) - toUnix(utc));
}

}  // namespace vestrano::base
