/*
 * File helpers for the tests. TempDir makes a uniquely named folder under the system temporary
 * folder and deletes it, with its contents, when destroyed. ReadAll and WriteBytes read and write
 * whole files.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tests/support/light.h"

namespace vestrano::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("temporary folder: " + ec.message());
  // create_directory returns false when the name is already taken, so up to 100 random names are
  // tried before giving up.
  for (int i = 0; i < 100; ++i) {
    fs::path p = base / (prefix + "-" + std::to_string(rd()) + std::to_string(rd()));
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view bytes) const {
  const std::string p = Join(name);
  // Write throws where WriteBytes returns false, and returns the full path.
  if (!WriteBytes(p, bytes)) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string ReadAll(const std::string& path) {
  // Opening at the end lets tellg give the size. A missing file returns an empty string.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (end < 0) return "";
  std::string s(static_cast<size_t>(end), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  // If the file shrank after its size was taken, the result is cut to the bytes actually read.
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

bool WriteBytes(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // Missing parent folders are created first. An error here is ignored, and the open below then
  // fails.
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out.good();
}

}  // namespace vestrano::testsupport
