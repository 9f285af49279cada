/*
 * Builds the text of a state file with any number of records. Each record's key comes from
 * StateFileKey, and its other fields are derived from a mix of its index, so one shape always
 * gives the same bytes. StateFile formats the records one at a time into a fixed buffer, marks an
 * evenly spread subset as pending and appends each record to the output. WriteStateFile writes
 * that text to a path.
 */
#include "tests/support/state_file.h"

#include <cstdint>
#include <cstdio>

#include "tests/support/support.h"

namespace vestrano::testsupport {
namespace {

uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::string StateFileKey(int i) {
  // Eight digits of the index in front keep the keys in order; the rest looks random.
  char buf[65];
  // The digits come to 8 + 3 × 16 + 8 = 64. The terminator that snprintf writes as the 65th byte
  // is left out by the fixed length at the return. Example: key 1 begins "00000001".
  std::snprintf(buf, sizeof buf, "%08x%016llx%016llx%016llx%08x", static_cast<unsigned>(i),
                static_cast<unsigned long long>(mix(3 * static_cast<uint64_t>(i))),
                static_cast<unsigned long long>(mix(3 * static_cast<uint64_t>(i) + 1)),
                static_cast<unsigned long long>(mix(3 * static_cast<uint64_t>(i) + 2)),
                static_cast<unsigned>(mix(static_cast<uint64_t>(i)) >> 32));
  return std::string(buf, 64);
}

std::string StateFile(const StateFileShape& shape) {
  std::string out;
  out.reserve(64 + static_cast<size_t>(shape.records) * 540);
  out += "{\n \"records\": ";
  // With no records the member is null, not an empty array.
  if (shape.records == 0) out += "null";
  else out += "[\n";
  // A record is pending when its index sits at the middle of its window of every records, up to
  // the requested count. Example: 10 records and 4 pending give every = 2, so indexes 1, 3, 5 and
  // 7 are pending, and 9 is cut by the cap. When pending exceeds records, every is 0 and none are
  // pending.
  const int every = shape.pending > 0 ? shape.records / shape.pending : 0;
  int pending = 0;
  char buf[1024];
  for (int i = 0; i < shape.records; ++i) {
    const std::string key = StateFileKey(i);
    const bool due = every > 0 && pending < shape.pending && i % every == every / 2;
    if (due) ++pending;
    const uint64_t h = mix(static_cast<uint64_t>(i) ^ 0x5A5A);
    // A capture every 7 minutes from mid-2026, studies of 40 images, local time
    // 5 hours behind UTC, fractions of a second without trailing zeros.
    const int64_t t = 1'780'000'000 + static_cast<int64_t>(i) * 420;
    const int64_t local = t - 5 * 3600;
    // Here t is large and positive, so integer division and % give the day count and the seconds
    // into that day.
    const int64_t days = local / 86400, secs = local % 86400;
    // Civil date from days since 1970 (H. Hinnant's algorithm).
    const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    // The algorithm's year starts in March, so January and February belong to the next year.
    const int64_t y = yoe + era * 400 + (m <= 2);
    // The size runs from 150000 to 249999. The UIDs join high bits of h with zero-padded i / 40
    // and i. The nanosecond field is made odd with | 1, so its last digit is never 0. Pending
    // records get 0 attempts. Every record but the last ends with a comma.
    const int n = std::snprintf(
        buf, sizeof buf,
        "  {\n"
        "   \"sha256\": \"%s\",\n"
        "   \"file\": \"estudio %d\\\\IMG_%06d.jpg\",\n"
        "   \"size\": %d,\n"
        "   \"state\": \"%s\",\n"
        "   \"studyUid\": \"2.25.%llu%06d\",\n"
        "   \"sopUid\": \"2.25.%llu%09d\",\n"
        "   \"spoolFile\": \"C:\\\\Program Files\\\\TavroVestrano\\\\datos\\\\spool\\\\%s.dcm\",\n"
        "   \"attempts\": %d,\n"
        "   \"nextAttempt\": \"0001-01-01T00:00:00Z\",\n"
        "   \"detectedAt\": \"%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%09llu-05:00\"\n"
        "  }%s\n",
        key.c_str(), i / 40, i, 150'000 + static_cast<int>(h % 100'000), due ? "PENDIENTE" : "ENVIADO",
        static_cast<unsigned long long>(h >> 20), i / 40, static_cast<unsigned long long>(h >> 16), i,
        key.c_str(), due ? 0 : 1, static_cast<long long>(y), static_cast<long long>(m),
        static_cast<long long>(d), static_cast<long long>(secs / 3600),
        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
        static_cast<unsigned long long>((h % 999'999'999) | 1), i + 1 < shape.records ? "," : "");
    out.append(buf, static_cast<size_t>(n));
  }
  // The bracket is closed only when one was opened.
  if (shape.records > 0) out += " ]";
  out += ",\n \"groups\": {}\n}";
  return out;
}

bool WriteStateFile(const std::string& path, const StateFileShape& shape) {
  return WriteBytes(path, StateFile(shape));
}

}  // namespace vestrano::testsupport
