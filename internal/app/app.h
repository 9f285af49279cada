// app: the agent's work. Each Tick is one pass: the watcher's ready files are
// taken in, in walk order (SHA-256 of the content, deduplication by content,
// a DICOM file inspected and copied, a JPEG or BMP converted with the
// grouper's UIDs and number), each into the spool folder as <sha256>.dcm
// through a ".tmp" file flushed to stable storage and renamed; every event is
// saved in the state store, appended to the manifest and logged; then up to
// 50 due records go to the receiver in one batch and each result is recorded.
// A file of the batch that was never offered to the receiver (an earlier store
// ended the association) is not charged: no row, its record unchanged, one
// log line for all such files of the batch.
//
// A delivered file leaves the spool only once its "ENVIADO" record is in the
// state file. When that save fails the file stays; each pass starts by saving
// what memory holds alone and, once the file and memory agree, removes the
// spool files of delivered records (also those whose deletion failed before).
// An agent stopped in between sends the file once more after its restart.
//
// Names reach the manifest and the log as valid UTF-8 (invalid bytes as
// U+FFFD); in log lines control characters are written as \xNN (\u00NN for
// those above 0x7F), so a line stays one line.
//
// Record states: "PENDIENTE" (waiting for delivery), "ENVIADO" and "FALLIDO"
// (both final). Events: "DETECTADO", "CONVERTIDO", "DUPLICADO", "FALLIDO",
// "REINTENTO", "ENVIADO".
//
// A refusal of the content (a message beginning with "formato no soportado")
// is final: "FALLIDO" for good. Any other failure to take a file in (the
// input cannot be read, the spool or the state file cannot be written) leaves
// no record: the "FALLIDO" row and log line are written when it failed while
// preparing, the ".tmp" file is removed and the watcher offers the file again
// once it is found stable anew.
//
// A pass never throws and never stops for one file. One thread, one pass at a
// time; App holds no lock and keeps no state of its own between passes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/group/group.h"
#include "internal/manifest/manifest.h"
#include "internal/send/send.h"
#include "internal/state/state.h"
#include "internal/watch/watch.h"

namespace vestrano::app {

// The file operations of the pass, behind one interface so that a test can
// make any of them fail. Errors carry "op path: cause".
class FileSystem {
 public:
  class Reader {
   public:
    virtual ~Reader() = default;
    // Up to n bytes into buf; 0 at the end of the file.
    virtual base::Expected<size_t> Read(char* buf, size_t n) = 0;
  };
  // A file's new content on its way into place (sys::TwinWriter).
  class Writer {
   public:
    virtual ~Writer() = default;  // uncommitted: what was written goes, the file stays as it was
    virtual base::Error Write(std::string_view data) = 0;
    // Flushes everything written to stable storage and moves it over the file.
    virtual base::Error Commit() = 0;
  };

  virtual ~FileSystem() = default;
  // Creates dir with every missing parent (permission 0755).
  virtual base::Error MkdirAll(const std::string& dir) = 0;
  virtual base::Expected<std::unique_ptr<Reader>> Open(const std::string& path) = 0;
  // Starts a new content for path, written beside it through path + ".tmp".
  virtual base::Expected<std::unique_ptr<Writer>> Replace(const std::string& path) = 0;
  // Removes a file; one that does not exist is no error.
  virtual base::Error Remove(const std::string& path) = 0;
  // The names of the files (not folders, not links) in dir.
  virtual base::Expected<std::vector<std::string>> List(const std::string& dir) = 0;
};

// The operating system's files.
FileSystem& OSFiles();

// The state store's grouping table as the grouper sees it.
class GroupTable final : public group::Store {
 public:
  explicit GroupTable(state::Store& store) : store_(&store) {}
  std::optional<std::string> Group(const std::string& key) const override;
  base::Error SetGroup(const std::string& key, const std::string& value) override;

 private:
  state::Store* store_;
};

// What the pass works with. The objects pointed to are made by the serve
// loop, must not be null, and must outlive the App.
struct Deps {
  std::string Source;       // station identifier: every row's Source, converted images' station
  std::string Modality;     // modality written into converted images
  std::string SpoolDir;     // "spool" in the data folder
  base::Duration RetryMax{0};  // longest delay between delivery attempts
  watch::Watcher* Watcher = nullptr;
  state::Store* Store = nullptr;
  manifest::Writer* Manifest = nullptr;
  group::Grouper* Grouper = nullptr;
  send::Sender* Sender = nullptr;
  std::function<void(const std::string&)> Log;  // one line per call
  base::Clock Now;          // wall clock: DetectedAt, the due test, NextAttempt
  FileSystem* Files = nullptr;  // the pass's file layer; null: OSFiles()
};

// At most this many records go into one delivery batch.
inline constexpr size_t kBatchSize = 50;

class App {
 public:
  explicit App(Deps d);

  // One pass: scan, take in each ready file, send what is due.
  void Tick();

 private:
  void ingest(const watch::File& f);
  // Fills rec (SpoolFile, StudyUID, SOPUID); true when the file was converted.
  base::Expected<bool> prepare(const watch::File& f, state::Record& rec);
  base::Error convert(const watch::File& f, state::Record& rec);
  // Removes the spool files of delivered records once the state file holds them.
  void sweepSpool();
  void sendDue();
  void afterSend(state::Record rec, const send::Result& result);
  // note: the row's Error when it is not the record's LastError. Returns the
  // store's error (already logged).
  base::Error save(const state::Record& rec, const std::string& event,
                   const std::string* note = nullptr);
  void record(manifest::Entry row);
  void log(const std::string& line);
  FileSystem& files();

  Deps d;
};

App New(Deps d);

// A log line as the pass writes it: invalid UTF-8 as U+FFFD, control
// characters as \xNN (C0 and DEL) or \u00NN (C1).
std::string logText(std::string_view line);
// Whether the path's extension, lower-cased, is ".bmp", ".jpg" or ".jpeg".
bool isImage(std::string_view path);
// The content's SHA-256 as 64 lower-case hexadecimal characters, streamed.
base::Expected<std::string> hashFile(FileSystem& fs, const std::string& path);
// Copies src byte for byte to dst through dst + ".tmp", flushed to stable
// storage before it is renamed over dst. Nothing is created when src cannot
// be opened; a failure to move it into place may leave the ".tmp" file.
base::Error copyFile(FileSystem& fs, const std::string& src, const std::string& dst);

}  // namespace vestrano::app
