// The operating system's files for the pass: standard streams for reading
// and writing, the system interface for flushing to stable storage and for
// renaming over an existing file.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "internal/app/app.h"
#include "internal/sys/sys.h"

namespace vestrano::app {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text everywhere in the program.
fs::path fsPath(const std::string& p) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

base::Error pathError(const char* op, const std::string& path, int e) {
  std::string cause = e != 0 ? std::generic_category().message(e) : "error de entrada/salida";
  return base::Errorf("%s %s: %s", op, path, cause);
}

class OSReader final : public FileSystem::Reader {
 public:
  OSReader(std::string path, std::ifstream in) : path_(std::move(path)), in_(std::move(in)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override {
    errno = 0;
    in_.read(buf, static_cast<std::streamsize>(n));
    size_t got = static_cast<size_t>(in_.gcount());
    if (in_.bad()) return base::Fail(pathError("read", path_, errno));
    return got;
  }

 private:
  std::string path_;
  std::ifstream in_;
};

class OSWriter final : public FileSystem::Writer {
 public:
  OSWriter(std::string path, std::ofstream out) : path_(std::move(path)), out_(std::move(out)) {}
  base::Error Write(std::string_view data) override {
    errno = 0;
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return pathError("write", path_, errno);
    return {};
  }
  base::Error Sync() override {
    errno = 0;
    out_.flush();
    if (!out_) return pathError("write", path_, errno);
    return sys::SyncFile(path_);
  }
  base::Error Close() override {
    errno = 0;
    out_.close();
    if (out_.fail()) return pathError("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  std::ofstream out_;
};

class OSFileSystem final : public FileSystem {
 public:
  base::Error MkdirAll(const std::string& dir) override {
    std::error_code ec;
    fs::create_directories(fsPath(dir), ec);
    if (ec) return base::Errorf("mkdir %s: %s", dir, ec.message());
    return {};
  }
  base::Expected<std::unique_ptr<Reader>> Open(const std::string& path) override {
    errno = 0;
    std::ifstream in(fsPath(path), std::ios::binary);
    if (!in.is_open()) return base::Fail(pathError("open", path, errno));
    return std::make_unique<OSReader>(path, std::move(in));
  }
  base::Expected<std::unique_ptr<Writer>> Create(const std::string& path) override {
    errno = 0;
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return base::Fail(pathError("open", path, errno));
    return std::make_unique<OSWriter>(path, std::move(out));
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    return sys::Rename(from, to);
  }
  base::Error Remove(const std::string& path) override {
    std::error_code ec;
    fs::remove(fsPath(path), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Errorf("remove %s: %s", path, ec.message());
    }
    return {};
  }
};

}  // namespace

FileSystem& OSFiles() {
  static OSFileSystem files;
  return files;
}

}  // namespace vestrano::app
