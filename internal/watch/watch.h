// watch tells the pass which files of the watched folder tree have stopped
// changing. Each Scan walks the whole tree (depth first, names in byte order,
// a sub-folder's content right after the sub-folder), keeps the regular files
// whose names pass isCandidate, and hands a file over once its size and
// modification time agree on stableChecks further scans; it is not handed over
// again while it stays unchanged, and again once stable after a change.
//
// Links and junctions below the root are never followed nor handed over; a
// root that is itself a link to a folder is walked inside. A root that is a
// file is the walk's only entry, with Rel ".". Everything lives in memory; a
// Watcher writes nothing, holds no lock and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sys/sys.h"

namespace vestrano::watch {

// A file that became ready. Size and ModTime are the values the stable run
// agreed on; Rel is Path relative to the root with the platform separator
// ("" if it cannot be made relative).
struct File {
  std::string Path;
  std::string Rel;
  int64_t Size = 0;
  base::Time ModTime;
};

// True when a file of this base name is to be watched: not beginning with "."
// or "~", not "thumbs.db" nor "dicomdir" in any case, and an extension (from
// the last dot, lower-cased) among acceptedExtensions.
bool isCandidate(std::string_view name);

// ".dcm", ".dicom", ".jpg", ".jpeg", ".bmp" and "" (a name without a dot).
const std::unordered_set<std::string>& acceptedExtensions();

// Where the watcher writes a line for the agent's log.
using LogFunc = std::function<void(const std::string& line)>;

class Watcher {
 public:
  // root as configured; stableChecks: the further agreeing scans needed (>= 1);
  // log (may be empty) receives "carpeta no legible: <cause>" for a folder
  // of the tree that cannot be listed, once until that folder is listed again
  // or fails with another cause.
  Watcher(std::string root, int32_t stableChecks, LogFunc log = {});

  // The files that became ready in this scan, in walk order. Fails, with the
  // platform's error and nothing changed, only when the root's status (links
  // followed) cannot be read. Unreadable entries and folders are passed over
  // and count as absent; a folder that cannot be listed is logged.
  base::Expected<std::vector<File>> Scan();

  // Drops what the scans remember of path, so the file is handed over again
  // once found stable anew (used when the pass could not take it in).
  void Forget(const std::string& path);

 private:
  // What the scans saw of one file: its size and time, and for how long.
  struct Sighting {
    int64_t size = 0;
    base::Time modTime;
    int32_t streak = 0;  // consecutive scans, this one included, with these values
  };

  void walk(const std::string& dir, std::unordered_set<std::string>& met,
            std::vector<File>& out);
  void visitFile(const std::string& path, std::string_view name, const sys::FileInfo& info,
                 std::unordered_set<std::string>& met, std::vector<File>& out);
  // The stability rule for one candidate file; a File when it is ready.
  std::optional<File> observe(const std::string& path, const sys::FileInfo& info);
  // Forgets every file whose path is not in current.
  void forgetMissing(const std::unordered_set<std::string>& current);

  std::string root_;
  int32_t stableChecks_;
  std::unordered_map<std::string, Sighting> seen_;
  std::unordered_map<std::string, Sighting> delivered_;
  LogFunc log_;
  std::unordered_map<std::string, std::string> unlisted_;  // folder -> cause last logged
};

// A new Watcher with nothing seen; nothing is read until Scan.
Watcher New(std::string root, int32_t stableChecks, LogFunc log = {});

}  // namespace vestrano::watch
