#include "internal/install/install.h"

#include <filesystem>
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

// A UTF-8 path for the standard library (which reads a narrow string in the
// ANSI code page on Windows).
fs::path fsPath(const std::string& p) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

// Whether a and b are one file (through a link, say); false when either cannot be looked at.
bool sameFile(const std::string& a, const std::string& b) {
  try {
    std::error_code ec;
    return fs::equivalent(fsPath(a), fsPath(b), ec);
  } catch (const std::exception&) {
    return false;
  }
}

std::string currentDir() {
  try {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return "";
    std::u8string u = cwd.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

base::Error copyOne(const std::string& src, const std::string& dst, bool secret,
                    const Protect& protect) {
  base::Expected<std::string> data = sys::ReadFile(src);
  if (!data) return data.error();
  if (sameFile(src, dst)) return {};  // the file itself, reached another way
  if (base::Error err = sys::MkdirAll(path::Dir(dst), 0755); err.failed()) return err;
  const bool key = secret || base::text::HasSuffix(base::text::ToLower(dst), ".key");
  const unsigned perm = key ? 0600 : 0755;
  if (key) {
    // A key must not be readable by others while it is written: the file is
    // made (or narrowed) and protected first; writing it keeps both.
    if (sys::Stat(dst)) {
      (void)sys::Chmod(dst, perm);
    } else if (base::Error err = sys::WriteFileSync(dst, "", perm); err.failed()) {
      return err;
    }
    if (base::Error err = protect(dst); err.failed()) return err;
  }
  if (base::Error err = sys::WriteFileSync(dst, *data, perm); err.failed()) return err;
  return sys::Chmod(dst, perm);
}

bool SameFolder(const std::string& source, const std::string& target) {
  return same(source, target, path::kNative, currentDir());
}

base::Error PrepareFolders(const std::string& target, const Protect& protect) {
  for (const char* name : {"certs", "datos"}) {
    const std::string dir = path::Join(target, name);
    if (base::Error err = sys::MkdirAll(dir, 0755); err.failed()) return err;
    if (base::Error err = protect(dir); err.failed()) return err;
  }
  return {};
}

base::Error Copy(const std::string& source, const std::string& target,
                 const std::vector<std::string>& files, const std::string& key_file,
                 const Protect& protect) {
  if (SameFolder(source, target)) return {};
  std::optional<std::string> key = relInside(source, key_file, path::kNative);
  for (const std::string& rel : files) {
    const bool secret = key && path::Same(rel, *key);
    if (base::Error err =
            copyOne(path::Join(source, rel), path::Join(target, rel), secret, protect);
        err.failed()) {
      return base::Errorf("copiar %s: %v", rel, err);
    }
  }
  return {};
}

}  // namespace vestrano::install
