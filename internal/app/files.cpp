// The operating system's files for the pass, all through the sys layer: a
// capture is read with sys::Reader (on Windows it shares delete, so the
// modality may rename or remove a capture while it is read); a file is
// written through sys::TwinWriter, flushed before it is moved into place.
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
  explicit OSWriter(sys::TwinWriter out) : out_(std::move(out)) {}
  base::Error Write(std::string_view data) override { return out_.Write(data); }
  base::Error Commit() override { return out_.Commit(); }

 private:
  sys::TwinWriter out_;
};

class OSFileSystem final : public FileSystem {
 public:
  base::Error MkdirAll(const std::string& dir) override { return sys::MkdirAll(dir, 0755); }
  base::Expected<std::unique_ptr<Reader>> Open(const std::string& path) override {
    auto in = sys::Reader::Open(path);
    if (!in) return base::Fail(in.error());
    return std::make_unique<OSReader>(std::move(*in));
  }
  base::Expected<std::unique_ptr<Writer>> Replace(const std::string& path) override {
    auto out = sys::TwinWriter::Open(path, {.perm = 0644});
    if (!out) return base::Fail(out.error());
    return std::make_unique<OSWriter>(std::move(*out));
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
