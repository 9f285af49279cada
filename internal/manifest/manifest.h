// manifest: the agent's record of events for people. One CSV row per event of
// the pass is appended to the file of the clock's local day,
// dir/manifiesto-YYYY-MM-DD.csv; the header row goes only into a file that the
// append finds missing. Rows end with a line feed alone on every platform; the
// "ts" column is the moment in UTC without fraction, so rows written near
// midnight carry another date than their file. Each append opens, writes and
// closes the day's file under the writer's lock; nothing is retried.
// Every field is written as valid UTF-8 (bytes that do not decode as U+FFFD).
// An append that finds the file ending in anything but a line feed (a row cut
// short by a full disk) starts with one, so every row stays whole; the writer
// remembers the file that its last append wrote whole and reads the end of
// any other file before it appends.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::manifest {

// One row, built by the pass.
struct Entry {
  std::string Source;    // the station identifier
  std::string File;      // path relative to the watched folder
  int64_t Size = 0;
  std::string SHA256;
  std::string StudyUID;
  std::string SOPUID;
  std::string State;     // the event: DETECTADO, CONVERTIDO, DUPLICADO, FALLIDO, REINTENTO, ENVIADO
  int32_t Attempts = 0;
  std::string Error;     // failure text or note
};

class Writer {
 public:
  // Use NewWriter.
  Writer(std::string dir, base::Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // dir/manifiesto-<t's date in t's own offset>.csv
  std::string Path(base::Time t) const;

  // Appends the entry's row to the current day's file, creating the folder and
  // the file (with the header) when missing. Errors: "manifiesto: %v" when the
  // folder or the file cannot be made or opened; a failed write is returned
  // unchanged, and what was written before it stays.
  base::Error Append(const Entry& entry);

 private:
  const std::string dir_;
  const base::Clock now_;
  std::mutex mu_;
  std::string whole_;  // the file that the last append wrote whole, if any
};

// A writer for the folder dir with the given clock (the system's local clock
// by default). Reads and creates nothing.
std::unique_ptr<Writer> NewWriter(const std::string& dir, base::Clock clock = base::Now);

}  // namespace vestrano::manifest
