#include "internal/watch/watch.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace vestrano::watch {

namespace path = base::path;

const std::unordered_set<std::string>& acceptedExtensions() {
  static const std::unordered_set<std::string> exts = {".dcm", ".dicom", ".jpg",
                                                       ".jpeg", ".bmp", ""};
  return exts;
}

bool isCandidate(std::string_view name) {
  if (!name.empty() && (name.front() == '.' || name.front() == '~')) return false;
  if (base::text::EqualFold(name, "thumbs.db") || base::text::EqualFold(name, "dicomdir")) {
    return false;
  }
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string()
                                                   : base::text::ToLower(name.substr(dot));
  return acceptedExtensions().contains(ext);
}

Watcher::Watcher(std::string root, int32_t stableChecks, LogFunc log)
    : root_(std::move(root)), stableChecks_(stableChecks), log_(std::move(log)) {}

Watcher New(std::string root, int32_t stableChecks, LogFunc log) {
  return Watcher(std::move(root), stableChecks, std::move(log));
}

base::Expected<std::vector<File>> Watcher::Scan() {
  // The root is taken with links followed: a root that is a link to a folder
  // (the usual way to point a service at a share) is walked inside.
  auto info = sys::Stat(root_);
  if (!info) return base::Fail(info.error());

  std::unordered_set<std::string> met;
  std::vector<File> out;
  if (info->kind == sys::EntryKind::kDir) {
    walk(root_, met, out);
  } else {
    visitFile(root_, path::Base(root_), *info, met, out);
  }
  forgetMissing(met);
  return out;
}

void Watcher::walk(const std::string& dir, std::unordered_set<std::string>& met,
                   std::vector<File>& out) {
  auto entries = sys::ListDir(dir);
  if (!entries) {
    // Not listable: its content counts as absent. Said once per cause, not
    // on every pass while it lasts.
    const std::string& cause = entries.error().text();
    auto [it, fresh] = unlisted_.try_emplace(dir, cause);
    if (fresh || it->second != cause) {
      it->second = cause;
      if (log_) log_("carpeta no legible: " + cause);
    }
    return;
  }
  unlisted_.erase(dir);
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());  // byte order: char_traits<char> compares unsigned

  for (const auto& name : names) {
    std::string p = path::Join(dir, name);
    auto info = sys::Lstat(p);
    if (!info) continue;
    if (info->kind == sys::EntryKind::kDir) {
      walk(p, met, out);
    } else {
      visitFile(p, name, *info, met, out);
    }
  }
}

void Watcher::visitFile(const std::string& path, std::string_view name,
                        const sys::FileInfo& info, std::unordered_set<std::string>& met,
                        std::vector<File>& out) {
  // Only regular files: a link would be followed by reading it, and a pipe or
  // device could block the pass for ever when opened.
  if (info.kind != sys::EntryKind::kFile || !isCandidate(name)) return;
  met.insert(path);
  if (auto f = observe(path, info)) out.push_back(std::move(*f));
}

std::optional<File> Watcher::observe(const std::string& p, const sys::FileInfo& info) {
  auto it = seen_.find(p);
  if (it == seen_.end() || it->second.size != info.size || !it->second.modTime.Equal(info.mod_time)) {
    seen_[p] = Sighting{info.size, info.mod_time, 1};
    return std::nullopt;
  }
  Sighting& s = it->second;
  if (s.streak < INT32_MAX) ++s.streak;
  if (s.streak <= stableChecks_) return std::nullopt;
  auto d = delivered_.find(p);
  if (d != delivered_.end() && d->second.size == s.size && d->second.modTime.Equal(s.modTime)) {
    return std::nullopt;
  }
  delivered_[p] = s;
  auto rel = path::Rel(root_, p);
  return File{p, rel ? *rel : std::string(), s.size, s.modTime};
}

void Watcher::forgetMissing(const std::unordered_set<std::string>& current) {
  std::erase_if(seen_, [&](const auto& kv) { return !current.contains(kv.first); });
  std::erase_if(delivered_, [&](const auto& kv) { return !current.contains(kv.first); });
}

void Watcher::Forget(const std::string& p) {
  seen_.erase(p);
  delivered_.erase(p);
}

}  // namespace vestrano::watch
