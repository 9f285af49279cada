#include "internal/app/app.h"

#include <cstdint>
#include <limits>

#include "internal/base/path.h"
#include "internal/dicomimg/dicomimg.h"

namespace vestrano::app {

namespace {

constexpr const char* kPending = "PENDIENTE";
constexpr const char* kSent = "ENVIADO";
constexpr const char* kFailed = "FALLIDO";

manifest::Entry rowOf(const state::Record& rec, const std::string& event) {
  manifest::Entry row;
  row.File = rec.File;
  row.Size = rec.Size;
  row.SHA256 = rec.SHA256;
  row.StudyUID = rec.StudyUID;
  row.SOPUID = rec.SOPUID;
  row.State = event;
  row.Attempts = rec.Attempts;
  row.Error = rec.LastError;
  return row;
}

}  // namespace

std::optional<std::string> GroupTable::Group(const std::string& key) const {
  return store_->Group(key);
}

base::Error GroupTable::SetGroup(const std::string& key, const std::string& value) {
  return store_->SetGroup(key, value);
}

App::App(Deps deps) : d(std::move(deps)) {}

App New(Deps d) { return App(std::move(d)); }

FileSystem& App::files() { return d.Files != nullptr ? *d.Files : OSFiles(); }

void App::log(const std::string& line) {
  if (d.Log) d.Log(line);
}

void App::Tick() {
  auto ready = d.Watcher->Scan();
  if (!ready) {
    log(base::Sprintf("carpeta no disponible: %v", ready.error()));
  } else {
    for (const auto& f : *ready) ingest(f);
  }
  sendDue();
}

void App::ingest(const watch::File& f) {
  auto digest = hashFile(files(), f.Path);
  if (!digest) {
    log(base::Sprintf("no se pudo leer %s: %v", f.Rel, digest.error()));
    // A passing read failure (a share away, a file held by the console) says
    // nothing of the content: offer the file again once it is stable anew.
    d.Watcher->Forget(f.Path);
    return;
  }

  if (auto known = d.Store->Get(*digest)) {
    if (known->File == f.Rel) return;
    manifest::Entry row;
    row.File = f.Rel;
    row.Size = f.Size;
    row.SHA256 = *digest;
    row.StudyUID = known->StudyUID;
    row.SOPUID = known->SOPUID;
    row.State = "DUPLICADO";
    row.Error = "igual a " + known->File;
    record(std::move(row));
    return;
  }

  state::Record rec;
  rec.SHA256 = *digest;
  rec.File = f.Rel;
  rec.Size = f.Size;
  rec.DetectedAt = d.Now();

  auto [converted, err] = prepare(f, rec);
  if (err.ok()) {
    rec.State = kPending;
    save(rec, converted ? "CONVERTIDO" : "DETECTADO");
    return;
  }
  rec.State = kFailed;
  rec.LastError = err.text();
  if (dicomimg::IsUnsupported(err)) {
    save(rec, kFailed);  // the content is refused for good
    return;
  }
  // The station's own storage or a passing read failure: keep no record, so
  // that the same file is prepared anew (with a new number) once offered again.
  if (!rec.SpoolFile.empty()) (void)files().Remove(rec.SpoolFile + ".tmp");
  record(rowOf(rec, kFailed));
  d.Watcher->Forget(f.Path);
}

std::pair<bool, base::Error> App::prepare(const watch::File& f, state::Record& rec) {
  if (auto err = files().MkdirAll(d.SpoolDir); err.failed()) return {false, err};
  rec.SpoolFile = base::path::Join(d.SpoolDir, rec.SHA256 + ".dcm");

  // The content decides first, the name second. A file that cannot be read
  // here is a read failure, not a refusal.
  auto dicom = dicomimg::ProbeDICOM(f.Path);
  if (!dicom) return {false, dicom.error()};
  if (*dicom) {
    auto info = dicomimg::Inspect(f.Path);
    if (!info) return {false, info.error()};
    rec.StudyUID = info->StudyUID;
    rec.SOPUID = info->SOPUID;
    return {false, copyFile(files(), f.Path, rec.SpoolFile)};
  }
  if (isImage(f.Path)) return {true, convert(f, rec)};
  return {false, base::Errorf("%v: no es DICOM ni JPG/BMP", dicomimg::ErrUnsupported)};
}

base::Error App::convert(const watch::File& f, state::Record& rec) {
  if (auto err = dicomimg::CheckImage(f.Path); err.failed()) return err;
  auto [a, aerr] = d.Grouper->Assign(f.Rel, f.ModTime);
  if (aerr.failed()) return aerr;
  auto sop = dicomimg::NewUID();
  if (!sop) return sop.error();

  dicomimg::Meta meta;
  meta.StudyUID = a.StudyUID;
  meta.SeriesUID = a.SeriesUID;
  meta.SOPUID = *sop;
  meta.InstanceNumber = a.InstanceNumber;
  meta.Modality = d.Modality;
  meta.Station = d.Source;
  meta.Taken = f.ModTime.Local();
  auto file = dicomimg::FromImage(f.Path, meta);
  if (!file) return file.error();

  rec.StudyUID = a.StudyUID;
  rec.SOPUID = *sop;

  const std::string tmp = rec.SpoolFile + ".tmp";
  auto out = files().Create(tmp);
  if (!out) return out.error();
  if (auto err = (*out)->Write(*file); err.failed()) return err;
  // A record saved as waiting must find its spool file whole after a power cut.
  if (auto err = (*out)->Sync(); err.failed()) return err;
  if (auto err = (*out)->Close(); err.failed()) return err;
  return files().Rename(tmp, rec.SpoolFile);
}

void App::sendDue() {
  std::vector<state::Record> due = d.Store->Due(d.Now());
  if (due.size() > kBatchSize) due.resize(kBatchSize);
  if (due.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(due.size());
  for (const auto& r : due) paths.push_back(r.SpoolFile);
  std::vector<send::Result> results = d.Sender->Send(paths);
  for (size_t i = 0; i < due.size(); ++i) {
    if (i < results.size()) {
      afterSend(std::move(due[i]), results[i]);
    } else {
      afterSend(std::move(due[i]), send::Result{base::Error("envío sin resultado"), {}});
    }
  }
}

void App::afterSend(state::Record rec, const send::Result& result) {
  if (rec.Attempts < std::numeric_limits<int32_t>::max()) ++rec.Attempts;
  if (result.err.ok()) {
    rec.State = kSent;
    rec.LastError.clear();
    save(rec, kSent, result.warning.empty() ? nullptr : &result.warning);
    if (auto err = files().Remove(rec.SpoolFile); err.failed()) {
      log(base::Sprintf("no se pudo borrar del spool %s: %v", rec.SpoolFile, err));
    }
    return;
  }
  rec.LastError = result.err.text();
  rec.NextAttempt = d.Now().Add(send::Backoff(rec.Attempts, d.RetryMax));
  save(rec, "REINTENTO");
}

void App::save(const state::Record& rec, const std::string& event, const std::string* note) {
  if (auto err = d.Store->Put(rec); err.failed()) {
    log(base::Sprintf("no se pudo guardar el estado: %v", err));
  }
  manifest::Entry row = rowOf(rec, event);
  if (note != nullptr) row.Error = *note;
  record(std::move(row));
}

void App::record(manifest::Entry row) {
  row.Source = d.Source;
  if (auto err = d.Manifest->Append(row); err.failed()) {
    log(base::Sprintf("no se pudo escribir el manifiesto: %v", err));
  }
  log(base::Sprintf("%s %s sop=%s %s", row.State, row.File, row.SOPUID, row.Error));
}

}  // namespace vestrano::app
