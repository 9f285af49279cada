// Test fixture of the pass: a temporary watched folder and data folder, the
// real watcher, state store, manifest writer and grouper, a clock the test
// moves, a sender of its own and a file layer that fails on request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "tests/support/support.h"

namespace vestrano::app::testing {

namespace fs = std::filesystem;

using testsupport::MakeBMP;
using testsupport::MakeJPEG;
using testsupport::ReadAll;

// A DICOM file, as a console would export one, with the given study and instance UIDs.
std::string DICOM(const std::string& studyUID, const std::string& sopUID);

// The file layer of the operating system, failing an operation on a path
// that contains a given text, a given number of times.
class FaultyFiles final : public FileSystem {
 public:
  struct Fault {
    std::string op;  // "mkdir", "open", "read", "replace", "write", "commit", "remove", "list"
    std::string path_part;
    int times = 1;
    int skip = 0;  // matching calls let through before the first failure
  };
  void Add(Fault f) { faults_.push_back(std::move(f)); }
  base::Error Hit(const std::string& op, const std::string& path);

  base::Error MkdirAll(const std::string& dir) override;
  base::Expected<std::unique_ptr<Reader>> Open(const std::string& path) override;
  base::Expected<std::unique_ptr<Writer>> Replace(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Expected<std::vector<std::string>> List(const std::string& dir) override;

 private:
  std::vector<Fault> faults_;
};

// A sender that answers every path with what result() gives, and keeps the
// batches and the bytes of every file it was given.
class FakeSender final : public send::Sender {
 public:
  std::vector<send::Result> Send(const std::vector<std::string>& paths) override;
  std::function<send::Result(const std::string& path)> result = [](const std::string&) {
    return send::Result{};
  };
  std::vector<std::vector<std::string>> batches;
  std::map<std::string, std::string> received;  // path -> bytes at the time of sending
};

// The lower-case hex SHA-256 of bytes.
std::string Digest(const std::string& bytes);

// One manifest row, split into its ten columns.
using Row = std::vector<std::string>;
enum Col { kTs, kSource, kFile, kSize, kSHA, kStudy, kSOP, kState, kAttempts, kError };

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the pass's parts; called by SetUp, and again to restart the agent
  // (the watcher's memory is lost, the state file and spool stay).
  void Start(const std::string& mode = "carpeta");

  std::string Write(const std::string& rel, const std::string& bytes);
  void Tick() { app_->Tick(); }
  // Ticks as often as the watcher needs to hand a new file over (twice).
  void Pass() {
    Tick();
    Tick();
  }
  std::vector<Row> Rows() const;
  std::vector<Row> RowsOf(const std::string& event) const;
  std::vector<std::string> LogsWith(const std::string& part) const;
  std::optional<state::Record> RecordOf(const std::string& bytes) const;
  std::vector<std::string> SpoolFiles() const;
  std::string Rel(const std::string& a, const std::string& b) const;

  testsupport::TempDir tmp_{"app-test"};
  fs::path dir_ = tmp_.path();
  std::string watched_, data_, spool_, statePath_;
  base::Time now_ = base::Time::FromUnix(1'699'963'200);  // noon UTC
  std::vector<std::string> logs_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<GroupTable> table_;
  std::unique_ptr<group::Grouper> grouper_;
  std::unique_ptr<watch::Watcher> watcher_;
  std::unique_ptr<manifest::Writer> manifest_;
  FakeSender sender_;
  send::Sender* sender_in_use_ = &sender_;  // what Start hands the pass
  FaultyFiles files_;
  std::unique_ptr<App> app_;
};

}  // namespace vestrano::app::testing
