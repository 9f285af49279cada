// dcmfile: the one way a DICOM file reaches DCMTK's reader.
//
// The reader in the child that inspects a new capture and the sender both
// load a file here, with the same options, so that a file is sent exactly as
// inspection read it. DCMTK never opens the file itself: it reads a stream
// over a file opened by sys (the long form of its path, sharing read, write
// and delete on Windows), also when it reads later a value it left in the
// file; each such read opens the file again through sys.
//
// A failure to open or read the file says nothing about its content: it is
// sys's own Error, with the platform's wording ("open <path>: ...",
// "read <path>: ..."), never of kind kUnsupported (a missing file keeps sys's
// kNotFound). What DCMTK refuses in the bytes is an Error of kind
// base::ErrorKind::kUnsupported whose text is DCMTK's cause on one line
// (callers put their own refusal words in front of it).
//
// This header shows DCMTK's types: only the components that speak DCMTK
// (dicomimg, send) include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "internal/base/error.h"

namespace vestrano::dcmfile {

// The read length that inspection and the sender load with: values longer
// than this stay in the file. Only UIDs, the character set and other short
// values are ever looked at, and with a bounded number of elements this
// bounds the memory of a data set whatever its values hold.
inline constexpr uint32_t kMaxReadLength = 256;

// Reads the PS3.10 file at path (preamble, "DICM", file meta group, data set)
// into a new DcmFileFormat. Values longer than max_read_length bytes are not
// loaded: they stay in the file and DCMTK reads them from there when they are
// written or asked for.
base::Expected<std::unique_ptr<DcmFileFormat>> Load(const std::string& path, uint32_t max_read_length);

// A file as Load reads it, with what a caller that writes it needs besides.
struct File {
  std::unique_ptr<DcmFileFormat> format;
  int64_t size = 0;  // the file's size when it was opened
  // The first failure to open or read the file since it was opened, kept
  // when DCMTK reads a value it left in the file (while the data set is
  // written, or when the value is asked for). ok() while none happened. A
  // file whose size is no longer `size` fails to open. DCMTK tells such a
  // failure only by a condition of its own, and not always: a value it
  // cannot begin to read is written as empty and the write succeeds. A
  // caller that writes the data set looks here, and must not let such a
  // write reach its end.
  std::shared_ptr<const base::Error> read_failure;
};
// Load, keeping the size and the later read failures.
base::Expected<File> LoadFile(const std::string& path, uint32_t max_read_length);

// A DCMTK condition's text on one line: DCMTK joins causes with line feeds,
// and these texts end up in single-line records and logs.
std::string Text(const OFCondition& c);

}  // namespace vestrano::dcmfile
