// Load: DCMTK reads the file through a stream over sys.
#include "internal/dcmfile/dcmfile.h"
#include "internal/dcmfile/stream.h"

namespace vestrano::dcmfile {

std::string Text(const OFCondition& c) {
  std::string t = c.text();
  for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at)) t.replace(at, 1, "; ");
  return t;
}

base::Expected<File> LoadFile(const std::string& path, uint32_t max_read_length) {
  auto source = std::make_shared<Source>();
  source->path = path;
  File out;
  out.format = std::make_unique<DcmFileFormat>();
  {
    SysInputStream in(source, 0);
    // Open and read failures are not a verdict on the content.
    if (source->failure.failed()) return base::Fail(source->failure);
    // What DcmFileFormat::loadFile does once it has opened the file.
    DcmFileFormat& ff = *out.format;
    OFCondition c = ff.clear();
    if (c.good()) {
      const E_FileReadMode mode = ff.getReadMode();
      ff.setReadMode(ERM_fileOnly);
      ff.transferInit();
      c = ff.read(in, EXS_Unknown, EGL_noChange, max_read_length);
      ff.transferEnd();
      ff.setReadMode(mode);
    }
    if (source->failure.failed()) return base::Fail(source->failure);
    if (c.bad()) return base::Fail(base::Error(Text(c), base::ErrorKind::kUnsupported));
  }
  out.size = source->size;
  out.read_failure = std::shared_ptr<const base::Error>(source, &source->failure);
  return out;
}

base::Expected<std::unique_ptr<DcmFileFormat>> Load(const std::string& path, uint32_t max_read_length) {
  auto f = LoadFile(path, max_read_length);
  if (!f) return base::Fail(f.error());
  return std::move(f->format);
}

}  // namespace vestrano::dcmfile
