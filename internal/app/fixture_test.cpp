/*
 * Builds the pass fixture's helpers: a DICOM file made from a tiny BMP, a file layer that forwards
 * to the operating system's but fails chosen operations on request, a fake sender that records
 * what it is handed, and readers for the manifest CSV, the state store and the spool. Start
 * rebuilds every part around the same state file and spool, so a test can restart the agent
 * mid-way. Records are found by the SHA-256 of a file's bytes, computed with the same hashFile the
 * pass uses.
 */
#include "internal/app/fixture_test.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "internal/base/path.h"
#include "internal/dicomimg/dicomimg.h"

namespace vestrano::app::testing {

namespace {

// Commas and newlines split fields and rows outside quotes; inside quotes they are kept, and a
// doubled quote becomes one. Example: a,"b""c" followed by a newline gives the row {"a", "b\"c"}.
// A row is pushed only at a newline, and a carriage return stays in the field.
std::vector<Row> ParseCSV(const std::string& text) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // The bounds check keeps a closing quote at the very end of the text from reading past it.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  // Text after the last newline never becomes a row.
  return rows;
}

}  // namespace

std::string DICOM(const std::string& studyUID, const std::string& sopUID) {
  testsupport::TempDir t("app-dicom");
  // The pixel fill comes from the UID's length, wrapped into 0–255 by the cast.
  const std::string p = t.Write("captura.bmp", MakeBMP(4, 3, static_cast<uint8_t>(sopUID.size())));
  dicomimg::Meta m;
  m.StudyUID = studyUID;
  m.SeriesUID = studyUID + ".1";
  m.SOPUID = sopUID;
  m.InstanceNumber = 7;
  m.Modality = "US";
  m.Station = "consola";
  // A fixed acquisition time, independent of the test clock now_.
  m.Taken = base::Time::FromUnix(1'600'000'000);
  auto file = dicomimg::FromImage(p, m);
  EXPECT_TRUE(file.has_value()) << file.error().text();
  // On failure the EXPECT marks the test failed, and an empty string is returned.
  return file.value_or("");
}

// ---- FaultyFiles ----

base::Error FaultyFiles::Hit(const std::string& op, const std::string& path) {
  // Only the first fault that matches and still has times left fires. While it has skips left, it
  // spends one and lets the call go on to later faults. Example: {"write", "spool", times 1, skip
  // 2} lets two spool writes through, fails the third, then passes all later ones.
  for (auto& f : faults_) {
    if (f.op == op && f.times > 0 && path.find(f.path_part) != std::string::npos) {
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      --f.times;
      return base::Errorf("%s %s: fallo provocado", op, path);
    }
  }
  return {};
}

namespace {

class FaultyReader final : public FileSystem::Reader {
 public:
  FaultyReader(FaultyFiles* fs, std::string path, std::unique_ptr<Reader> in)
      : fs_(fs), path_(std::move(path)), in_(std::move(in)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override {
    // The check runs on every Read call, so a skip of N fails the (N+1)th chunk, not the open.
    if (auto e = fs_->Hit("read", path_); e.failed()) return base::Fail(e);
    return in_->Read(buf, n);
  }

 private:
  FaultyFiles* fs_;
  std::string path_;
  std::unique_ptr<Reader> in_;
};

class FaultyWriter final : public FileSystem::Writer {
 public:
  FaultyWriter(FaultyFiles* fs, std::string path, std::unique_ptr<Writer> out)
      : fs_(fs), path_(std::move(path)), out_(std::move(out)) {}
  base::Error Write(std::string_view data) override {
    if (auto e = fs_->Hit("write", path_); e.failed()) return e;
    return out_->Write(data);
  }
  base::Error Commit() override {
    if (auto e = fs_->Hit("commit", path_); e.failed()) return e;
    return out_->Commit();
  }

 private:
  FaultyFiles* fs_;
  std::string path_;
  std::unique_ptr<Writer> out_;
};

}  // namespace

base::Error FaultyFiles::MkdirAll(const std::string& dir) {
  if (auto e = Hit("mkdir", dir); e.failed()) return e;
  return OSFiles().MkdirAll(dir);
}

base::Expected<std::unique_ptr<FileSystem::Reader>> FaultyFiles::Open(const std::string& path) {
  // The fault fires before the real open, so no file is touched.
  if (auto e = Hit("open", path); e.failed()) return base::Fail(e);
  auto in = OSFiles().Open(path);
  if (!in) return base::Fail(in.error());
  return std::make_unique<FaultyReader>(this, path, std::move(*in));
}

base::Expected<std::unique_ptr<FileSystem::Writer>> FaultyFiles::Replace(const std::string& path) {
  // Failing here creates no destination file at all, unlike a write or commit fault.
  if (auto e = Hit("replace", path); e.failed()) return base::Fail(e);
  auto out = OSFiles().Replace(path);
  if (!out) return base::Fail(out.error());
  return std::make_unique<FaultyWriter>(this, path, std::move(*out));
}

base::Error FaultyFiles::Remove(const std::string& path) {
  if (auto e = Hit("remove", path); e.failed()) return e;
  return OSFiles().Remove(path);
}

base::Expected<std::vector<std::string>> FaultyFiles::List(const std::string& dir) {
  if (auto e = Hit("list", dir); e.failed()) return base::Fail(e);
  return OSFiles().List(dir);
}

// ---- FakeSender ----

std::vector<send::Result> FakeSender::Send(const std::vector<std::string>& paths) {
  // The bytes are read while the file still exists, because the pass may remove spool files
  // afterwards. A path sent twice keeps only its latest bytes.
  batches.push_back(paths);
  std::vector<send::Result> out;
  for (const auto& p : paths) {
    received[p] = ReadAll(p);
    out.push_back(result(p));
  }
  return out;
}

// ---- PassTest ----

void PassTest::SetUp() {
  watched_ = (dir_ / "carpeta").string();
  data_ = (dir_ / "datos").string();
  spool_ = base::path::Join(data_, "spool");
  statePath_ = base::path::Join(data_, "estado.json");
  fs::create_directories(watched_);
  fs::create_directories(data_);
  Start();
}

void PassTest::TearDown() { app_.reset(); }

void PassTest::Start(const std::string& mode) {
  // The app goes first because it holds raw pointers into the other parts. The sender is read from
  // sender_in_use_ here, so a test that swaps senders must call Start again.
  app_.reset();
  grouper_.reset();
  table_.reset();
  store_.reset();
  auto store = state::Store::Open(statePath_);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  store_ = std::move(*store);
  table_ = std::make_unique<GroupTable>(*store_);
  grouper_ = std::make_unique<group::Grouper>(*table_, mode, 10 * base::kMinute, dicomimg::NewUID);
  // A fresh watcher has no memory of files it has already seen.
  watcher_ = std::make_unique<watch::Watcher>(watched_, 1);
  manifest_ = manifest::NewWriter(base::path::Join(data_, "manifiesto"), [this] { return now_; });
  Deps d;
  d.Source = "estacion-1";
  d.Modality = "US";
  d.SpoolDir = spool_;
  d.RetryMax = 30 * base::kMinute;
  d.Watcher = watcher_.get();
  d.Store = store_.get();
  d.Manifest = manifest_.get();
  d.Grouper = grouper_.get();
  d.Sender = sender_in_use_;
  d.Log = [this](const std::string& line) { logs_.push_back(line); };
  d.Now = [this] { return now_; };
  d.Files = &files_;
  app_ = std::make_unique<App>(New(std::move(d)));
}

std::string PassTest::Write(const std::string& rel, const std::string& bytes) {
  fs::path p = fs::path(watched_) / rel;
  fs::create_directories(p.parent_path());
  // The truncate makes a rewrite replace the content instead of appending to it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  return p.string();
}

std::vector<Row> PassTest::Rows() const {
  // Every day's file, in the order of the days.
  std::vector<std::string> days;
  std::error_code ec;
  // The error code turns a missing manifest folder into no rows.
  for (const auto& e : fs::directory_iterator(base::path::Join(data_, "manifiesto"), ec)) {
    days.push_back(e.path().string());
  }
  std::sort(days.begin(), days.end());
  std::vector<Row> rows;
  for (const auto& day : days) {
    auto some = ParseCSV(ReadAll(day));
    // Each day's file begins with its own header row.
    if (!some.empty()) some.erase(some.begin());  // the header
    rows.insert(rows.end(), some.begin(), some.end());
  }
  return rows;
}

std::vector<Row> PassTest::RowsOf(const std::string& event) const {
  std::vector<Row> out;
  for (auto& r : Rows()) {
    // The size check skips short rows, such as the single empty field a blank line gives.
    if (r.size() > kState && r[kState] == event) out.push_back(r);
  }
  return out;
}

std::vector<std::string> PassTest::LogsWith(const std::string& part) const {
  std::vector<std::string> out;
  for (const auto& l : logs_) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The bytes are written to a temporary file and hashed. An empty string comes back if hashing
// fails.
std::string Digest(const std::string& bytes) {
  testsupport::TempDir t("app-digest");
  return hashFile(OSFiles(), t.Write("archivo", bytes)).value_or("");
}

std::optional<state::Record> PassTest::RecordOf(const std::string& bytes) const {
  // The store is keyed by content digest, so identical bytes always map to one record.
  return store_->Get(Digest(bytes));
}

std::vector<std::string> PassTest::SpoolFiles() const {
  std::vector<std::string> out;
  std::error_code ec;
  // Sorted so that tests can compare the listing exactly.
  for (const auto& e : fs::directory_iterator(spool_, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string PassTest::Rel(const std::string& a, const std::string& b) const {
  return base::path::Join(a, b);
}

}  // namespace vestrano::app::testing
