// state: what the agent knows of every file content it has met, one Record per
// content keyed by its SHA-256, and the study grouper's table of string keys
// and values. Everything is held in memory and written through, whole, to one
// JSON file after every change: first to path + ".tmp" (flushed to stable
// storage), then renamed over the file, so the file is never written in place
// (sys::TwinWriter: a ".tmp" file that may be the only whole copy is kept, and
// the save goes through path + ".tmp2" instead).
// Records and grouping entries are never removed, so the file only grows (about
// 530 bytes a record): records are held compactly, about 330 bytes each with
// their UIDs and spool path, in key order, and the file is read and written a
// piece at a time, never held whole; Due looks at every record, cheaply.
//
// A failed save keeps the change in memory and returns the error; the next
// successful save writes it. Each operation holds the store's one lock for its
// whole length, file output included, so the store may be shared by threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::state {

// What is known of one file content; passed and stored by value.
struct Record {
  std::string SHA256;     // lower-case hex SHA-256 of the content: the key
  std::string File;       // path relative to the watched folder when first met
  int64_t Size = 0;
  std::string State;      // "PENDIENTE", "ENVIADO" or "FALLIDO"
  std::string StudyUID;   // optional members: left out of the file when empty
  std::string SOPUID;
  std::string SpoolFile;
  int32_t Attempts = 0;
  std::string LastError;
  base::Time NextAttempt;  // zero time when never set: due at once
  base::Time DetectedAt;
};

// A record as the store holds it: one compact block of memory (entry.h).
class Entry;
struct EntryFree {
  void operator()(Entry* e) const;
};
using EntryPtr = std::unique_ptr<Entry, EntryFree>;

class Store {
 public:
  // Loads the state file at path. A missing file (or folder) gives an empty
  // store and writes nothing; so does a missing file whose ".tmp" sibling does
  // not decode whole; when it does, the store starts from it. The file is
  // read a piece at a time, never held whole. Errors: "estado: %v" for a read
  // failure, "estado dañado en %s: %v" for a file that does not decode,
  // "estado: memoria insuficiente al leer %s" when memory runs out.
  static base::Expected<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the record stored under sha256, or nullopt.
  std::optional<Record> Get(const std::string& sha256) const;
  // Stores the record under its SHA256, replacing any other, and saves. A
  // save that runs out of memory fails with "estado: memoria insuficiente
  // al guardar %s", as does a change that finds no memory (and is not kept).
  base::Error Put(const Record& record);
  // Copies of the "PENDIENTE" records whose NextAttempt is not after now,
  // ordered by DetectedAt (instants), then by File; no limit.
  std::vector<Record> Due(base::Time now) const;

  // The grouping value stored under key, or nullopt.
  std::optional<std::string> Group(const std::string& key) const;
  // Stores the grouping value under key and saves.
  base::Error SetGroup(const std::string& key, const std::string& value);
  // Writes the file when a change is held only in memory (an earlier save
  // failed); nothing otherwise. The serve loop calls it once more when it stops.
  base::Error Save();

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Writes the whole state file; mu_ must be held.
  base::Error saveLocked();
  base::Error writeLocked();
  // The error of a change or a save that ran out of memory.
  base::Error noMemoryToSave() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<EntryPtr> records_;  // ascending by key (byte order of the SHA256 texts), one per key
  std::map<std::string, std::string, std::less<>> groups_;
  bool unsaved_ = false;  // a change not yet on disk
};

}  // namespace vestrano::state
