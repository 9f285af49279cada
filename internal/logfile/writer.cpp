#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/base/path.h"
#include "internal/logfile/logfile.h"

namespace vestrano::logfile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vestrano-";
constexpr std::string_view kSuffix = ".log";

// Paths are UTF-8 text everywhere in the program.
fs::path fsPath(const std::string& p) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

std::string errnoText(int e) {
  return e != 0 ? std::generic_category().message(e) : std::string("error de entrada/salida");
}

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

Written Writer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const std::string today = now_().Date();
  if (!current_ || today != day_) {
    if (auto err = rotate(today); err.failed()) return {0, err};
  }
  errno = 0;
  current_->write(p.data(), static_cast<std::streamsize>(p.size()));
  current_->flush();
  if (!*current_) {
    const int e = errno;
    current_->clear();  // the file stays usable for the next line
    return {0, base::Errorf("write %s: %s", base::path::Join(dir_, std::string(kPrefix) + day_ + std::string(kSuffix)),
                            errnoText(e))};
  }
  return {p.size(), {}};
}

base::Error Writer::rotate(const std::string& d) {
  current_.reset();  // a failed close is of no interest
  day_.clear();

  std::error_code ec;
  fs::create_directories(fsPath(dir_), ec);
  if (ec) return base::Errorf("mkdir %s: %s", dir_, ec.message());

  const std::string path = base::path::Join(dir_, std::string(kPrefix) + d + std::string(kSuffix));
  const bool is_new = fs::status(fsPath(path), ec).type() == fs::file_type::not_found;
  auto file = std::make_unique<std::ofstream>();
  file->rdbuf()->pubsetbuf(nullptr, 0);  // every line reaches the file when written
  errno = 0;
  file->open(fsPath(path), std::ios::binary | std::ios::app);
  if (!file->is_open()) return base::Errorf("bitácora: open %s: %s", path, errnoText(errno));
  if (is_new) {
    constexpr auto kMode = fs::perms::owner_read | fs::perms::owner_write |
                           fs::perms::group_read | fs::perms::others_read;
    fs::permissions(fsPath(path), kMode, ec);  // the file's mode is a nicety, never a failure
  }
  current_ = std::move(file);
  day_ = d;
  purge();
  return {};
}

void Writer::purge() {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fsPath(dir_), ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(reinterpret_cast<const char*>(name.data()), name.size());
  }
  if (ec) return;
  std::sort(names.begin(), names.end());

  const base::Time cutoff = now_().Add(-keep_);
  for (const std::string& name : names) {
    std::string_view n(name);
    if (n.size() < kPrefix.size() + kSuffix.size() || !n.starts_with(kPrefix) || !n.ends_with(kSuffix)) {
      continue;
    }
    base::Time date;
    if (!parseDate(n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size()), date)) continue;
    if (date.Before(cutoff)) fs::remove(fsPath(base::path::Join(dir_, name)), ec);
  }
}

}  // namespace vestrano::logfile
