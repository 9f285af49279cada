#include "internal/install/install.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "internal/base/text.h"
#include "internal/install/copy.h"
#include "internal/sys/sys.h"

namespace vestrano::install {

namespace fs = std::filesystem;
namespace path = base::path;

std::string TargetDir(const std::string& program_files, path::Flavor f) {
  std::string parent = program_files;
  if (parent.empty()) parent = f == path::Flavor::kWindows ? "C:\\" : "/opt";
  return path::Join(parent, kFolderName, f);
}

std::optional<std::string> relInside(const std::string& source, const std::string& p,
                                     path::Flavor f) {
  if (p.empty()) return std::nullopt;
  base::Expected<std::string> rel = path::Rel(path::Clean(source, f), path::Clean(p, f), f);
  // Anything starting with ".." lies outside, a name beginning with ".." included.
  if (!rel || base::text::HasPrefix(*rel, "..")) return std::nullopt;
  return *rel;
}

std::vector<std::string> Files(const std::string& source, const std::string& exe_name,
                               const std::vector<std::string>& extras, path::Flavor f) {
  std::vector<std::string> list{exe_name, "config.ini"};
  for (const std::string& extra : extras) {
    if (std::optional<std::string> rel = relInside(source, extra, f)) list.push_back(*rel);
  }
  return list;
}

bool same(const std::string& a, const std::string& b, path::Flavor f, const std::string& cwd) {
  auto absolute = [&](const std::string& p) -> std::optional<std::string> {
    if (path::IsAbs(p, f)) return p;
    if (cwd.empty()) return std::nullopt;
    // A rooted path without a volume takes the volume of the current folder.
    if (!p.empty() && path::IsSeparator(p[0], f) && path::VolumeName(p, f).empty()) {
      return std::string(path::VolumeName(cwd, f)) + p;
    }
    return path::Join(cwd, p, f);
  };
  std::optional<std::string> x = absolute(a);
  std::optional<std::string> y = absolute(b);
  if (!x || !y) return false;
  return path::Same(*x, *y, f);
}

namespace {

base::Error causeOf(const char* op, const std::string& p, const std::error_code& ec) {
  return base::Errorf("%s %s: %s", op, p, ec.message());
}

base::Expected<std::string> readAll(const std::string& p) {
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec(errno != 0 ? errno : EIO, std::generic_category());
    return base::Fail(causeOf("open", p, ec));
  }
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    return base::Fail(causeOf("read", p, std::make_error_code(std::errc::is_a_directory)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(causeOf("read", p, std::make_error_code(std::errc::io_error)));
  return data;
}

// Creates dir and every missing parent with 0755.
base::Error makeDirs(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (fs::exists(dir, ec)) return causeOf("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
  std::string parent = path::Dir(dir);
  if (parent != dir) {
    if (base::Error err = makeDirs(parent); err.failed()) return err;
  }
  if (!fs::create_directory(dir, ec) && ec) return causeOf("mkdir", dir, ec);
  (void)sys::Chmod(dir, 0755);
  return {};
}

}  // namespace

base::Error copyOne(const std::string& src, const std::string& dst, bool secret) {
  base::Expected<std::string> data = readAll(src);
  if (!data) return data.error();
  std::error_code ec;
  if (fs::equivalent(src, dst, ec)) return {};  // the file itself, reached another way
  if (base::Error err = makeDirs(path::Dir(dst)); err.failed()) return err;
  const bool key = secret || base::text::HasSuffix(base::text::ToLower(dst), ".key");
  const unsigned perm = key ? 0600 : 0755;
  // A key written into an existing file must not be readable by others while it is written.
  if (key && fs::exists(dst, ec)) (void)sys::Chmod(dst, perm);
  if (base::Error err = sys::WriteFileSync(dst, *data, perm); err.failed()) return err;
  return sys::Chmod(dst, perm);
}

base::Error Copy(const std::string& source, const std::string& target,
                 const std::vector<std::string>& files, const std::string& key_file) {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  if (same(source, target, path::kNative, cwd)) return {};
  std::optional<std::string> key = relInside(source, key_file, path::kNative);
  for (const std::string& rel : files) {
    const bool secret = key && path::Same(rel, *key);
    if (base::Error err = copyOne(path::Join(source, rel), path::Join(target, rel), secret);
        err.failed()) {
      return base::Errorf("copiar %s: %v", rel, err);
    }
  }
  return {};
}

}  // namespace vestrano::install
