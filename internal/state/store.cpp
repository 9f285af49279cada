#include <algorithm>

#include "internal/base/path.h"
#include "internal/state/snapshot.h"
#include "internal/state/state.h"
#include "internal/sys/sys.h"

namespace vestrano::state {
namespace {

void load(Snapshot&& snap, std::unordered_map<std::string, Record>& records,
          std::unordered_map<std::string, std::string>& groups) {
  records.reserve(snap.records.size());
  for (auto& r : snap.records) {
    std::string key = r.SHA256;
    records.insert_or_assign(std::move(key), std::move(r));  // a later duplicate wins
  }
  for (auto& [key, value] : snap.groups) groups.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace

base::Expected<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> store(new Store(path));
  base::Expected<std::string> file = sys::ReadFile(path);
  if (!file) {
    if (!file.error().Is(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Wrap("estado", file.error()));
    }
    // A save that stopped between removing the file and renaming the
    // temporary one over it leaves the whole state only in the temporary file.
    if (base::Expected<std::string> tmp = sys::ReadFile(path + ".tmp")) {
      if (auto snap = decodeSnapshot(*tmp)) load(std::move(*snap), store->records_, store->groups_);
    }
    return store;
  }
  auto snap = decodeSnapshot(*file);
  if (!snap) return base::Fail(base::Errorf("estado dañado en %s: %v", path, snap.error()));
  load(std::move(*snap), store->records_, store->groups_);
  return store;
}

std::optional<Record> Store::Get(const std::string& sha256) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(sha256);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

base::Error Store::Put(const Record& record) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign(record.SHA256, record);
  return saveLocked();
}

std::vector<Record> Store::Due(base::Time now) const {
  std::lock_guard lock(mu_);
  std::vector<Record> due;
  for (const auto& [key, r] : records_) {
    if (r.State == "PENDIENTE" && !r.NextAttempt.After(now)) due.push_back(r);
  }
  std::sort(due.begin(), due.end(), [](const Record& a, const Record& b) {
    if (a.DetectedAt.Before(b.DetectedAt)) return true;
    if (b.DetectedAt.Before(a.DetectedAt)) return false;
    return a.File < b.File;
  });
  return due;
}

std::optional<std::string> Store::Group(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(key);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

base::Error Store::SetGroup(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  groups_.insert_or_assign(key, value);
  return saveLocked();
}

base::Error Store::Save() {
  std::lock_guard lock(mu_);
  if (!unsaved_) return {};
  return saveLocked();
}

base::Error Store::saveLocked() {
  unsaved_ = true;
  std::vector<const Record*> records;
  records.reserve(records_.size());
  for (const auto& [key, r] : records_) records.push_back(&r);
  std::sort(records.begin(), records.end(),
            [](const Record* a, const Record* b) { return a->SHA256 < b->SHA256; });
  std::vector<const GroupEntry*> groups;
  groups.reserve(groups_.size());
  for (const auto& entry : groups_) groups.push_back(&entry);
  std::sort(groups.begin(), groups.end(),
            [](const GroupEntry* a, const GroupEntry* b) { return a->first < b->first; });

  auto data = encodeSnapshot(records, groups);
  if (!data) return data.error();
  if (auto err = sys::MkdirAll(base::path::Dir(path_), 0755); err.failed()) {
    return base::Wrap("estado", err);
  }
  const std::string tmp = path_ + ".tmp";
  // Flushed to stable storage before the rename, so that a power cut cannot
  // leave a renamed but empty or truncated state file.
  if (auto err = sys::WriteFileSync(tmp, *data, 0600); err.failed()) return base::Wrap("estado", err);
  if (auto err = replaceFile(tmp, path_); err.failed()) return err;
  unsaved_ = false;
  return {};
}

base::Error Store::replaceFile(const std::string& tmp, const std::string& target) {
  if (sys::Rename(tmp, target).ok()) return {};
  if (auto err = sys::Remove(target); err.failed() && !err.Is(base::ErrorKind::kNotFound)) {
    return base::Wrap("estado", err);
  }
  return sys::Rename(tmp, target);
}

}  // namespace vestrano::state
