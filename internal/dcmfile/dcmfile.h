// dcmfile: the one way a DICOM file reaches DCMTK's reader.
//
// The reader in the child that inspects a new capture and the sender both
// load a file here, with the same options, so that a file is sent exactly as
// inspection read it. The file is opened the way sys opens files (the long
// form of its path, sharing read, write and delete on Windows), also when
// DCMTK reads later a value it left in the file.
//
// A failure to open or read the file says nothing about its content: it is an
// Error without kind and with the platform's wording ("open <path>: ...").
// What DCMTK refuses in the bytes is an Error of kind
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

// Reads the PS3.10 file at path (preamble, "DICM", file meta group, data set)
// into a new DcmFileFormat. Values longer than max_read_length bytes are not
// loaded: they stay in the file and DCMTK reads them from there when they are
// written or asked for.
base::Expected<std::unique_ptr<DcmFileFormat>> Load(const std::string& path, uint32_t max_read_length);

// A DCMTK condition's text on one line: DCMTK joins causes with line feeds,
// and these texts end up in single-line records and logs.
std::string Text(const OFCondition& c);

}  // namespace vestrano::dcmfile
