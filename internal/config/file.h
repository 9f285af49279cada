// A file open for reading, closed when the object goes. Errors carry the
// platform's text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "internal/base/error.h"

namespace vestrano::config {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Fails with the platform's cause alone ("No such file or directory").
  base::Error Open(const std::string& path);
  // Up to n bytes; 0 at the end. Fails with "read <path>: <cause>".
  base::Expected<size_t> Read(char* buf, size_t n);

 private:
  std::FILE* f_ = nullptr;
  std::string path_;
};

}  // namespace vestrano::config
