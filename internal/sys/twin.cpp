// TwinWriter: a file's new content through a temporary twin, in the order
// that never leaves a reader without one whole copy (see sys.h).
#include "internal/sys/sys.h"

namespace vestrano::sys {

Expected<TwinWriter> TwinWriter::Open(const std::string& target, TwinOptions options) {
  TwinWriter w;
  w.options_ = std::move(options);
  w.target_ = target;
  w.twin_ = target + w.options_.suffix;
  w.second_ = w.twin_ + "2";
  // A file under the twin's name may be the only whole copy (the file itself
  // missing after a refused move): it is left as it is. A folder there is no
  // copy of anything; creating the twin then fails and says so.
  Expected<FileInfo> twin = Lstat(w.twin_);
  const bool keep = twin ? twin->kind == EntryKind::kFile : !twin.error().Is(base::ErrorKind::kNotFound);
  w.path_ = keep ? w.second_ : w.twin_;
  Expected<OwnedFile> file = create(w.path_, w.options_.perm, !keep);
  if (!file) return base::Fail(file.error());
  w.file_ = std::move(*file);
  w.pending_ = true;
  return w;
}

TwinWriter::TwinWriter(TwinWriter&& o) noexcept
    : options_(std::move(o.options_)),
      target_(std::move(o.target_)),
      twin_(std::move(o.twin_)),
      second_(std::move(o.second_)),
      path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      pending_(std::exchange(o.pending_, false)) {}

TwinWriter& TwinWriter::operator=(TwinWriter&& o) noexcept {
  if (this != &o) {
    abandon();
    options_ = std::move(o.options_);
    target_ = std::move(o.target_);
    twin_ = std::move(o.twin_);
    second_ = std::move(o.second_);
    path_ = std::move(o.path_);
    file_ = std::move(o.file_);
    pending_ = std::exchange(o.pending_, false);
  }
  return *this;
}

TwinWriter::~TwinWriter() { abandon(); }

void TwinWriter::abandon() noexcept {
  file_ = OwnedFile();
  if (std::exchange(pending_, false)) (void)Remove(path_);
}

Error TwinWriter::Write(std::string_view data) {
  if (!pending_) return Error("write " + path_ + ": el archivo ya está cerrado");
  return writeAll(file_, path_, data);
}

Error TwinWriter::move(const std::string& from, const std::string& to) const {
  return options_.move ? options_.move(from, to) : ReplaceFile(from, to);
}

Error TwinWriter::Commit() {
  if (!pending_) return Error("sync " + path_ + ": el archivo ya está cerrado");
  if (Error err = flush(file_, path_); err.failed()) {
    abandon();
    return err;
  }
  file_ = OwnedFile();
  pending_ = false;  // from here on the file written is a whole copy: it is never dropped

  const std::string& other = path_ == twin_ ? second_ : twin_;
  if (move(path_, target_).ok()) {
    (void)Remove(other);  // an older copy, or what a save cut short left
    return Error();
  }
  if (path_ == second_) {
    // The twin may be the only whole copy: it is replaced by the new one,
    // whole as well, before anything is deleted.
    if (Error err = move(second_, twin_); err.failed()) {
      (void)Remove(second_);
      return err;
    }
  }
  // The twin holds the new content whole: deleting the target loses nothing,
  // and a reader that finds the target missing takes the twin.
  Error gone = options_.remove ? options_.remove(target_) : Remove(target_);
  if (gone.failed() && !gone.Is(base::ErrorKind::kNotFound)) return gone;
  return move(twin_, target_);
}

Error ReplaceContent(const std::string& target, std::string_view data, TwinOptions options) {
  Expected<TwinWriter> w = TwinWriter::Open(target, std::move(options));
  if (!w) return w.error();
  if (Error err = w->Write(data); err.failed()) return err;
  return w->Commit();
}

}  // namespace vestrano::sys
