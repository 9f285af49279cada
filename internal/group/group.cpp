#include "internal/group/group.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/base/path.h"

namespace vestrano::group {

namespace {

constexpr const char* kCurrent = "tiempo:actual";
constexpr const char* kLatest = "tiempo:ultima";

// s read as a signed decimal integer ("+" or "-" allowed in front) held within
// [lo, hi]: 0 when it is not such a number, the nearest limit when it lies
// beyond them.
int64_t parseClamped(std::string_view s, int64_t lo, int64_t hi) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // The magnitude, held at a cap above every 64-bit limit.
  constexpr uint64_t kCap = uint64_t{1} << 63;
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    mag = mag > kCap / 10 ? kCap : std::min(mag * 10 + digit, kCap);
  }
  if (neg) {
    uint64_t limit = static_cast<uint64_t>(-(lo + 1)) + 1;  // |lo| without overflow
    return mag >= limit ? lo : -static_cast<int64_t>(mag);
  }
  return mag >= static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(mag);
}

}  // namespace

Grouper::Grouper(Store& store, std::string mode, base::Duration quiet, UIDMaker newUID)
    : store_(&store), mode_(std::move(mode)), quiet_(quiet), newUID_(std::move(newUID)) {}

Grouper New(Store& store, std::string mode, base::Duration quiet, UIDMaker newUID) {
  return Grouper(store, std::move(mode), quiet, std::move(newUID));
}

base::Expected<Assignment> Grouper::Assign(const std::string& rel, base::Time modTime) {
  auto key = studyKey(rel, modTime);
  if (!key) return base::Fail(key.error());
  auto study = uidFor(*key);
  if (!study) return base::Fail(study.error());
  auto series = uidFor(*key + "#serie");
  if (!series) return base::Fail(series.error());
  auto n = next(*key + "#n");
  if (!n) return base::Fail(n.error());
  return Assignment{std::move(*study), std::move(*series), *n};
}

base::Expected<std::string> Grouper::studyKey(const std::string& rel, base::Time modTime) {
  std::string dir = base::path::Dir(rel);
  if (mode_ == "carpeta" && dir != ".") {
    for (char& c : dir) {
      if (c == '\\') c = '/';
    }
    return "carpeta:" + dir;
  }
  return timeGroupKey(modTime);
}

base::Expected<std::string> Grouper::timeGroupKey(base::Time t) {
  std::optional<std::string> current = store_->Group(kCurrent);
  int64_t latest = parseClamped(store_->Group(kLatest).value_or(""),
                                std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max());
  // Beyond 2^62 seconds either way every difference is held at the
  // duration's limits anyway; bounding L keeps the subtraction in range.
  constexpr int64_t kFar = int64_t{1} << 62;
  base::Duration d = t.Sub(base::Time::FromUnix(std::clamp(latest, -kFar, kFar)));
  base::Duration negQuiet =
      quiet_ == base::Duration::min() ? base::Duration::max() : -quiet_;

  std::string key;
  if (!current || d > quiet_ || d < negQuiet) {
    key = "tiempo:" + std::to_string(t.Unix());
    if (auto err = store_->SetGroup(kCurrent, key); err.failed()) return base::Fail(err);
  } else {
    key = *current;
  }
  if (t.Unix() > latest) {
    if (auto err = store_->SetGroup(kLatest, std::to_string(t.Unix())); err.failed()) {
      return base::Fail(err);
    }
  }
  return key;
}

base::Expected<std::string> Grouper::uidFor(const std::string& key) {
  if (auto v = store_->Group(key)) return *v;
  auto uid = newUID_();
  if (!uid) return base::Fail(uid.error());
  if (base::Error err = store_->SetGroup(key, *uid); err.failed()) return base::Fail(err);
  return uid;
}

base::Expected<int32_t> Grouper::next(const std::string& key) {
  int64_t n = parseClamped(store_->Group(key).value_or(""),
                           std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max());
  // A counter already at the top stays there rather than turning negative.
  int32_t following = static_cast<int32_t>(n < std::numeric_limits<int32_t>::max() ? n + 1 : n);
  if (base::Error err = store_->SetGroup(key, std::to_string(following)); err.failed()) {
    return base::Fail(err);
  }
  return following;
}

}  // namespace vestrano::group
