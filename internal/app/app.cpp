#include "internal/app/app.h"

#include <cstdint>
#include <limits>

#include "internal/base/path.h"
#include "internal/base/text.h"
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

std::string logText(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = base::text::ToValidUTF8(line);
  std::string out;
  out.reserve(valid.size());
  size_t i = 0;
  while (i < valid.size()) {
    char32_t r = 0;
    const size_t n = base::text::DecodeRune(valid, i, r);
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r >= 0x80 && r < 0xA0) {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else {
      out.append(valid, i, n);
    }
    i += n;
  }
  return out;
}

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
  if (d.Log) d.Log(logText(line));
}

void App::Tick() {
  sweepSpool();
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

  base::Expected<bool> converted = prepare(f, rec);
  if (converted) {
    rec.State = kPending;
    (void)save(rec, *converted ? "CONVERTIDO" : "DETECTADO");  // a failure is logged there
    return;
  }
  const base::Error& err = converted.error();
  rec.State = kFailed;
  rec.LastError = err.text();
  if (dicomimg::IsUnsupported(err)) {
    (void)save(rec, kFailed);  // refused for good; a failure to save is logged there
    return;
  }
  // The station's own storage or a passing read failure: keep no record, so
  // that the same file is prepared anew (with a new number) once offered again.
  if (!rec.SpoolFile.empty()) (void)files().Remove(rec.SpoolFile + ".tmp");
  record(rowOf(rec, kFailed));
  d.Watcher->Forget(f.Path);
}

base::Expected<bool> App::prepare(const watch::File& f, state::Record& rec) {
  if (auto err = files().MkdirAll(d.SpoolDir); err.failed()) return base::Fail(err);
  rec.SpoolFile = base::path::Join(d.SpoolDir, rec.SHA256 + ".dcm");

  // The content decides first, the name second. A file that cannot be read
  // here is a read failure, not a refusal.
  auto dicom = dicomimg::ProbeDICOM(f.Path);
  if (!dicom) return base::Fail(dicom.error());
  if (*dicom) {
    auto info = dicomimg::Inspect(f.Path);
    if (!info) return base::Fail(info.error());
    rec.StudyUID = info->StudyUID;
    rec.SOPUID = info->SOPUID;
    if (auto err = copyFile(files(), f.Path, rec.SpoolFile); err.failed()) return base::Fail(err);
    return false;
  }
  if (!isImage(f.Path)) return base::Fail(dicomimg::Unsupportedf("no es DICOM ni JPG/BMP"));
  if (auto err = convert(f, rec); err.failed()) return base::Fail(err);
  return true;
}

base::Error App::convert(const watch::File& f, state::Record& rec) {
  if (auto err = dicomimg::CheckImage(f.Path); err.failed()) return err;
  auto a = d.Grouper->Assign(f.Rel, f.ModTime);
  if (!a) return a.error();
  auto sop = dicomimg::NewUID();
  if (!sop) return sop.error();

  dicomimg::Meta meta;
  meta.StudyUID = a->StudyUID;
  meta.SeriesUID = a->SeriesUID;
  meta.SOPUID = *sop;
  meta.InstanceNumber = a->InstanceNumber;
  meta.Modality = d.Modality;
  meta.Station = d.Source;
  meta.Taken = f.ModTime.Local();
  auto file = dicomimg::FromImage(f.Path, meta);
  if (!file) return file.error();

  rec.StudyUID = a->StudyUID;
  rec.SOPUID = *sop;

  auto out = files().Replace(rec.SpoolFile);
  if (!out) return out.error();
  if (auto err = (*out)->Write(*file); err.failed()) return err;
  // A record saved as waiting must find its spool file whole after a power
  // cut: Commit flushes it before moving it into place.
  return (*out)->Commit();
}

void App::sweepSpool() {
  // Only while the state file holds everything that memory holds: a record
  // "ENVIADO" in memory alone keeps its file, which is sent again should the
  // agent stop before the record reaches the disk.
  if (d.Store->Save().failed()) return;
  auto names = files().List(d.SpoolDir);
  if (!names) return;
  constexpr std::string_view kExt = ".dcm";
  for (const std::string& name : *names) {
    if (name.size() != 64 + kExt.size() || !name.ends_with(kExt)) continue;
    auto rec = d.Store->Get(name.substr(0, 64));
    if (!rec || rec->State != kSent) continue;
    (void)files().Remove(base::path::Join(d.SpoolDir, name));
  }
}

void App::sendDue() {
  std::vector<state::Record> due = d.Store->Due(d.Now());
  if (due.size() > kBatchSize) due.resize(kBatchSize);
  if (due.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(due.size());
  for (const auto& r : due) paths.push_back(r.SpoolFile);
  std::vector<send::Result> results = d.Sender->Send(paths);
  results.resize(due.size(), send::Result{base::Error("envío sin resultado"), {}});

  // A file that was never offered, because an earlier store of the batch ended
  // the association, is not charged: it keeps its attempts and its next
  // attempt, and is due again at the next pass. Only when no file of the batch
  // was offered at all does every one carry the failure, so that a receiver
  // that takes nothing is still retried with growing delays.
  bool offered = false;
  for (const auto& r : results) offered = offered || r.err.ok() || r.attempted;
  size_t waiting = 0;
  const base::Error* why = nullptr;
  for (size_t i = 0; i < due.size(); ++i) {
    if (offered && results[i].err.failed() && !results[i].attempted) {
      if (why == nullptr) why = &results[i].err;
      ++waiting;
      continue;
    }
    afterSend(std::move(due[i]), results[i]);
  }
  if (waiting > 0) {
    log(base::Sprintf("%d de %d archivos del lote no se ofrecieron al receptor y esperan al próximo envío: %v",
                      waiting, due.size(), *why));
  }
}

void App::afterSend(state::Record rec, const send::Result& result) {
  if (rec.Attempts < std::numeric_limits<int32_t>::max()) ++rec.Attempts;
  if (result.err.ok()) {
    rec.State = kSent;
    rec.LastError.clear();
    // The spool file goes only once the delivery is on disk: should the agent
    // stop before the record is saved, the file is still there to be sent
    // again. A record saved later has its file removed by sweepSpool.
    if (save(rec, kSent, result.warning.empty() ? nullptr : &result.warning).failed()) return;
    if (auto err = files().Remove(rec.SpoolFile); err.failed()) {
      log(base::Sprintf("no se pudo borrar del spool %s: %v", rec.SpoolFile, err));
    }
    return;
  }
  rec.LastError = result.err.text();
  rec.NextAttempt = d.Now().Add(send::Backoff(rec.Attempts, d.RetryMax));
  (void)save(rec, "REINTENTO");
}

base::Error App::save(const state::Record& rec, const std::string& event, const std::string* note) {
  base::Error err = d.Store->Put(rec);
  if (err.failed()) log(base::Sprintf("no se pudo guardar el estado: %v", err));
  manifest::Entry row = rowOf(rec, event);
  if (note != nullptr) row.Error = *note;
  record(std::move(row));
  return err;
}

void App::record(manifest::Entry row) {
  row.Source = d.Source;
  if (auto err = d.Manifest->Append(row); err.failed()) {
    log(base::Sprintf("no se pudo escribir el manifiesto: %v", err));
  }
  log(base::Sprintf("%s %s sop=%s %s", row.State, row.File, row.SOPUID, row.Error));
}

}  // namespace vestrano::app
