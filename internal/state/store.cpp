#include <algorithm>
#include <new>
#include <stdexcept>

#include "internal/base/path.h"
#include "internal/state/entry.h"
#include "internal/state/snapshot.h"
#include "internal/state/state.h"
#include "internal/sys/sys.h"

namespace vestrano::state {
namespace {

// The position of the first entry whose key is not before key.
std::vector<EntryPtr>::const_iterator lowerBound(const std::vector<EntryPtr>& records, const Key& key) {
  return std::lower_bound(records.begin(), records.end(), key,
                          [](const EntryPtr& e, const Key& k) { return compareKeys(e->key(), k) < 0; });
}

Source from(sys::Reader& reader) {
  return [&reader](char* buf, size_t n) { return reader.Read(buf, n); };
}

Source from(std::string_view text) {
  return [text](char* buf, size_t n) mutable -> base::Expected<size_t> {
    n = std::min(n, text.size());
    std::copy_n(text.data(), n, buf);
    text.remove_prefix(n);
    return n;
  };
}

// Decodes the file at path into snap. An error of kind kNotFound: the file or
// its folder does not exist. Other errors as Open returns them.
base::Error load(const std::string& path, Snapshot& snap) {
  bool read_failed = false;
  base::Error err;
  auto reader = sys::Reader::Open(path);
  if (reader) {
    err = decodeSnapshot(from(*reader), snap, &read_failed);
  } else {
    if (!reader.error().Is(base::ErrorKind::kNotFound)) return base::Wrap("estado", reader.error());
    // Only a missing file counts as missing; a file in place of one of the
    // folders of the path is a failure to read.
    auto whole = sys::ReadFile(path);
    if (!whole) {
      return whole.error().Is(base::ErrorKind::kNotFound) ? whole.error() : base::Wrap("estado", whole.error());
    }
    err = decodeSnapshot(from(*whole), snap, &read_failed);  // made in the meantime
  }
  if (err.failed() && read_failed) return base::Wrap("estado", err);
  if (err.failed()) return base::Errorf("estado dañado en %s: %v", path, err);
  return {};
}

}  // namespace

base::Expected<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  try {
    std::unique_ptr<Store> store(new Store(path));
    Snapshot snap;
    if (base::Error err = load(path, snap); err.failed()) {
      if (!err.Is(base::ErrorKind::kNotFound)) return base::Fail(err);
      // A save that stopped between removing the file and renaming the
      // temporary one over it leaves the whole state only in the temporary
      // file; anything less than a whole one is passed over.
      Snapshot tmp;
      if (load(path + ".tmp", tmp).ok()) snap = std::move(tmp);
    }
    store->records_ = std::move(snap.records);
    store->groups_ = std::move(snap.groups);
    return store;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return base::Fail(base::Errorf("estado: memoria insuficiente al leer %s", path));
}

std::optional<Record> Store::Get(const std::string& sha256) const {
  std::lock_guard lock(mu_);
  const Key key(sha256);
  auto it = lowerBound(records_, key);
  if (it == records_.end() || compareKeys((*it)->key(), key) != 0) return std::nullopt;
  return (*it)->ToRecord();
}

base::Error Store::Put(const Record& record) {
  std::lock_guard lock(mu_);
  try {
    EntryPtr entry = Entry::Make(record);
    const Key key(record.SHA256);
    auto it = lowerBound(records_, key);
    if (it != records_.end() && compareKeys((*it)->key(), key) == 0) {
      records_[static_cast<size_t>(it - records_.begin())] = std::move(entry);
    } else {
      records_.insert(it, std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return noMemoryToSave();
  } catch (const std::length_error&) {
    return noMemoryToSave();
  }
  return saveLocked();
}

std::vector<Record> Store::Due(base::Time now) const {
  std::lock_guard lock(mu_);
  std::vector<const Entry*> due;
  for (const auto& e : records_) {
    if (e->pending() && !e->nextAttempt().After(now)) due.push_back(e.get());
  }
  std::sort(due.begin(), due.end(), [](const Entry* a, const Entry* b) {
    if (a->detectedAt().Before(b->detectedAt())) return true;
    if (b->detectedAt().Before(a->detectedAt())) return false;
    return a->file() < b->file();
  });
  std::vector<Record> out;
  out.reserve(due.size());
  for (const Entry* e : due) out.push_back(e->ToRecord());
  return out;
}

std::optional<std::string> Store::Group(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(key);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

base::Error Store::SetGroup(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  try {
    groups_.insert_or_assign(key, value);
  } catch (const std::bad_alloc&) {
    return noMemoryToSave();
  }
  return saveLocked();
}

base::Error Store::Save() {
  std::lock_guard lock(mu_);
  if (!unsaved_) return {};
  return saveLocked();
}

base::Error Store::saveLocked() {
  unsaved_ = true;
  base::Error err;
  try {
    err = writeLocked();
  } catch (const std::bad_alloc&) {
    err = noMemoryToSave();
  } catch (const std::length_error&) {
    err = noMemoryToSave();
  }
  if (err.ok()) unsaved_ = false;
  return err;
}

base::Error Store::writeLocked() {
  if (auto err = sys::MkdirAll(base::path::Dir(path_), 0755); err.failed()) {
    return base::Wrap("estado", err);
  }
  // Written afresh (a temporary file that an earlier failure left goes
  // first), straight from the entries a piece at a time, then flushed to
  // stable storage before the rename, so that a power cut cannot leave a
  // renamed but empty or truncated state file.
  const std::string tmp = path_ + ".tmp";
  if (auto err = sys::Remove(tmp); err.failed() && !err.Is(base::ErrorKind::kNotFound)) {
    return base::Wrap("estado", err);
  }
  base::Error err;
  {
    auto file = sys::AppendFile::Open(tmp, 0600);
    if (!file) return base::Wrap("estado", file.error());
    err = encodeSnapshot(records_, groups_, [&](std::string_view piece) {
      return base::Wrap("estado", file->Write(piece));
    });
  }
  if (err.ok()) err = base::Wrap("estado", sys::SyncFile(tmp));
  if (err.failed()) {
    // A state that cannot be written leaves no file behind; the write's
    // failure is the one reported, whatever the removal gives.
    (void)sys::Remove(tmp);
    return err;
  }
  return replaceFile(tmp, path_);
}

base::Error Store::replaceFile(const std::string& tmp, const std::string& target) {
  if (sys::ReplaceFile(tmp, target).ok()) return {};
  // Whatever stands in the way (an empty folder of that name) is removed,
  // and the rename tried once more.
  if (auto err = sys::Remove(target); err.failed() && !err.Is(base::ErrorKind::kNotFound)) {
    return base::Wrap("estado", err);
  }
  return sys::Rename(tmp, target);
}

base::Error Store::noMemoryToSave() const {
  return base::Errorf("estado: memoria insuficiente al guardar %s", path_);
}

}  // namespace vestrano::state
