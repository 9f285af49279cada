// The operating system's files for the pass, all through the sys layer: a
// capture is read with sys::Reader (on Windows it shares delete, so the
// modality may rename or remove a capture while it is read); a file is
// written as a fresh file appended to, flushed by path before it is renamed.
#include <optional>

#include "internal/app/app.h"
#include "internal/base/path.h"
#include "internal/sys/sys.h"

namespace vestrano::app {
namespace {

class OSReader final : public FileSystem::Reader {
 public:
  explicit OSReader(sys::Reader in) : in_(std::move(in)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }

 private:
  sys::Reader in_;
};

class OSWriter final : public FileSystem::Writer {
 public:
  OSWriter(std::string path, sys::AppendFile out) : path_(std::move(path)), out_(std::move(out)) {}
  base::Error Write(std::string_view data) override {
    if (!out_) return base::Errorf("write %s: el archivo ya está cerrado", path_);
    return out_->Write(data);
  }
  base::Error Sync() override { return sys::SyncFile(path_); }
  // Nothing is held back in a buffer: every Write reached the system, and
  // Sync reports whether it reached the disk.
  base::Error Close() override {
    out_.reset();
    return {};
  }

 private:
  std::string path_;
  std::optional<sys::AppendFile> out_;
};

class OSFileSystem final : public FileSystem {
 public:
  base::Error MkdirAll(const std::string& dir) override { return sys::MkdirAll(dir, 0755); }
  base::Expected<std::unique_ptr<Reader>> Open(const std::string& path) override {
    auto in = sys::Reader::Open(path);
    if (!in) return base::Fail(in.error());
    return std::make_unique<OSReader>(std::move(*in));
  }
  base::Expected<std::unique_ptr<Writer>> Create(const std::string& path) override {
    // A file left by an earlier try is removed, so the new one starts empty.
    if (auto err = Remove(path); err.failed()) return base::Fail(err);
    auto out = sys::AppendFile::Open(path, 0644);
    if (!out) return base::Fail(out.error());
    return std::make_unique<OSWriter>(path, std::move(*out));
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    return sys::Rename(from, to);
  }
  base::Error Remove(const std::string& path) override {
    base::Error err = sys::Remove(path);
    if (err.Is(base::ErrorKind::kNotFound)) return {};
    return err;
  }
  base::Expected<std::vector<std::string>> List(const std::string& dir) override {
    auto entries = sys::ListDir(dir);
    if (!entries) return base::Fail(entries.error());
    std::vector<std::string> names;
    for (const sys::DirEntry& e : *entries) {
      if (e.kind == sys::EntryKind::kFile) names.push_back(e.name);
    }
    return names;
  }
};

}  // namespace

FileSystem& OSFiles() {
  static OSFileSystem files;
  return files;
}

}  // namespace vestrano::app
