// group gives each converted image its Study Instance UID, Series Instance
// UID and Instance Number, so that images that belong together arrive as one
// study with one series numbered 1, 2, 3 ... Images are grouped by the folder
// they lie in (mode "carpeta"; images directly in the watched folder fall back
// to time grouping) or by their modification times (mode "tiempo": a run of
// images each within `quiet` of the latest time seen before it).
//
// Nothing is kept in memory: every UID and counter lives in the grouping table
// reached through Store (the state store implements it), so studies and
// numbering go on across restarts. Keys: a study key ("carpeta:a/b" or
// "tiempo:<unix seconds>") holds the study UID, key + "#serie" the series UID,
// key + "#n" the last number given; "tiempo:actual" names the current time
// group and "tiempo:ultima" holds the latest time seen, in Unix seconds.
//
// Errors of the UID maker and of the store pass unchanged; the grouper adds no
// text. No lock: one caller, one image at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::group {

// The grouping table.
class Store {
 public:
  virtual ~Store() = default;
  // The value stored under key, or nullopt when the key does not exist.
  virtual std::optional<std::string> Group(const std::string& key) const = 0;
  // Stores value under key; the error of persisting it (the value stays set).
  virtual base::Error SetGroup(const std::string& key, const std::string& value) = 0;
};

struct Assignment {
  std::string StudyUID;
  std::string SeriesUID;
  int32_t InstanceNumber = 0;
};

// Makes a new UID ("2.25.<decimal>") or fails.
using UIDMaker = std::function<base::Expected<std::string>()>;

class Grouper {
 public:
  // store must outlive the Grouper. Nothing is validated or read.
  Grouper(Store& store, std::string mode, base::Duration quiet, UIDMaker newUID);

  // rel: the image's path relative to the watched folder, platform separator.
  // The first error of a step ends the assignment; what the steps before it
  // stored stays stored.
  base::Expected<Assignment> Assign(const std::string& rel, base::Time modTime);

 private:
  base::Expected<std::string> studyKey(const std::string& rel, base::Time modTime);
  base::Expected<std::string> timeGroupKey(base::Time t);
  base::Expected<std::string> uidFor(const std::string& key);
  base::Expected<int32_t> next(const std::string& key);

  Store* store_;
  std::string mode_;
  base::Duration quiet_;
  UIDMaker newUID_;
};

Grouper New(Store& store, std::string mode, base::Duration quiet, UIDMaker newUID);

}  // namespace vestrano::group
