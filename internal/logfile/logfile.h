// logfile: the writer behind the agent's log. Each write appends its bytes to
// the file of the clock's local day, dir/vestrano-YYYY-MM-DD.log; the first
// write of the process and the first write of each new local day open that
// day's file (creating the folder when missing, never truncating) and then
// delete the log files whose date lies more than 30 days before the clock.
// The writer knows nothing of lines: the logger hands it one line per write.
// A write whose file cannot be opened writes nothing, and the next write tries
// again. A write that finds the file ending in anything but a line feed (a
// line cut short by a full disk, in this run or an earlier one) starts with
// one, so every line stays whole; the end of the file is read when an
// existing file is opened and after a failed write. A failed write returns
// at once with its error, so the caller can still show the line elsewhere.
// The last file stays open until the writer is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sys/sys.h"

namespace vestrano::logfile {

class Writer {
 public:
  // Use New.
  Writer(std::string dir, base::Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends p to the current local day's file; the number of bytes written,
  // all of p. Errors: the folder's creation error unchanged, or "bitácora: %v"
  // when the day's file cannot be opened (nothing written); a failed write of
  // the open file unchanged (part of p may have reached the file).
  base::Expected<size_t> Write(std::string_view p);

 private:
  // Closes the open file and opens the one of day d, then purges.
  base::Error rotate(const std::string& d);
  // Deletes vestrano-YYYY-MM-DD.log files older than keep_; ignores failures.
  void purge();

  const std::string dir_;
  const base::Duration keep_ = base::kHour * 24 * 30;
  const base::Clock now_;
  std::mutex mu_;
  std::string day_;  // local date of the open file
  std::optional<sys::AppendFile> current_;
  std::string path_;     // the open file's path
  bool unsure_ = false;  // the open file's end is unknown: read it before writing
  bool cut_ = false;     // the open file ends in anything but a line feed
};

// A writer for the folder dir with the given clock (the system's local clock
// by default). Opens nothing and creates no folder.
std::unique_ptr<Writer> New(const std::string& dir, base::Clock clock = base::Now);

}  // namespace vestrano::logfile
