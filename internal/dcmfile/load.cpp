// Load: DCMTK reads the file by the long form of its path.
#include <filesystem>

#include "dcmtk/dcmdata/dcxfer.h"
#include "internal/dcmfile/dcmfile.h"
#include "internal/sys/sys.h"

namespace vestrano::dcmfile {

namespace {

OFFilename FileName(const std::string& path) {
  const std::string lp = sys::LongPath(path);
#if defined(_WIN32) && defined(WIDE_CHAR_FILE_IO_FUNCTIONS)
  std::u8string u8(lp.begin(), lp.end());
  return OFFilename(std::filesystem::path(u8).wstring().c_str(), OFTrue);
#else
  return OFFilename(lp.c_str());
#endif
}

}  // namespace

std::string Text(const OFCondition& c) {
  std::string t = c.text();
  for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at)) t.replace(at, 1, "; ");
  return t;
}

base::Expected<std::unique_ptr<DcmFileFormat>> Load(const std::string& path, uint32_t max_read_length) {
  // Open and read failures are not a verdict on the content.
  auto probe = sys::Reader::Open(path);
  if (!probe) return base::Fail(probe.error());
  auto ff = std::make_unique<DcmFileFormat>();
  OFCondition c = ff->loadFile(FileName(path), EXS_Unknown, EGL_noChange, max_read_length, ERM_fileOnly);
  if (c.bad()) return base::Fail(base::Error(Text(c), base::ErrorKind::kUnsupported));
  return ff;
}

}  // namespace vestrano::dcmfile
