#include <algorithm>
#include <vector>

#include "internal/base/path.h"
#include "internal/logfile/logfile.h"
#include "internal/sys/sys.h"

namespace vestrano::logfile {
namespace {

constexpr std::string_view kPrefix = "vestrano-";
constexpr std::string_view kSuffix = ".log";

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Exactly YYYY-MM-DD naming a real calendar date, as 00:00 UTC of that day.
bool parseDate(std::string_view s, base::Time& out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const int year = number(y), month = number(m), day = number(d);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && leap ? 29 : kDays[month - 1];
  if (day > days) return false;
  out = base::Time::FromCivil(base::Civil{year, month, day, 0, 0, 0, 0}, 0);
  return true;
}

}  // namespace

std::unique_ptr<Writer> New(const std::string& dir, base::Clock clock) {
  return std::make_unique<Writer>(dir, std::move(clock));
}

base::Expected<size_t> Writer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const std::string today = now_().Date();
  if (!current_ || today != day_) {
    if (auto err = rotate(today); err.failed()) return base::Fail(err);
  }
  if (unsure_) {
    cut_ = sys::CutShort(path_);
    unsure_ = false;
  }
  base::Error err;
  if (cut_) {
    // The cut line keeps its own line; this one starts whole.
    std::string text;
    text.reserve(p.size() + 1);
    text += '\n';
    text += p;
    err = current_->Write(text);
  } else {
    err = current_->Write(p);
  }
  if (err.failed()) {
    // Some of it may have reached the file: look at its end before the next write.
    unsure_ = true;
    return base::Fail(err);  // the file stays open for the next line
  }
  cut_ = false;  // the bytes as given: the caller's lines are its own
  return p.size();
}

base::Error Writer::rotate(const std::string& d) {
  current_.reset();  // a failed close is of no interest
  day_.clear();

  if (auto err = sys::MkdirAll(dir_, 0755); err.failed()) return err;
  const std::string path = base::path::Join(dir_, std::string(kPrefix) + d + std::string(kSuffix));
  bool created = false;
  auto file = sys::AppendFile::Open(path, 0644, &created);
  if (!file) return base::Wrap("bitácora", file.error());
  current_ = std::move(*file);
  day_ = d;
  path_ = path;
  unsure_ = !created;  // a file of an earlier run may end cut short
  cut_ = false;
  purge();
  return {};
}

void Writer::purge() {
  auto entries = sys::ListDir(dir_);
  if (!entries) return;
  std::vector<std::string> names;
  for (const sys::DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());

  const base::Time cutoff = now_().Add(-keep_);
  for (const std::string& name : names) {
    std::string_view n(name);
    if (n.size() < kPrefix.size() + kSuffix.size() || !n.starts_with(kPrefix) || !n.ends_with(kSuffix)) {
      continue;
    }
    base::Time date;
    if (!parseDate(n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size()), date)) continue;
    if (date.Before(cutoff)) (void)sys::Remove(base::path::Join(dir_, name));
  }
}

}  // namespace vestrano::logfile
