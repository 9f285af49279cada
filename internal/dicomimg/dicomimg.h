// dicomimg: DICOM preparation of the captures.
//
// Tells DICOM files by their "DICM" marker, reads the four UIDs the pass needs
// from a DICOM file and refuses the files that cannot be sent as they are;
// turns a JPEG or BMP image into a Secondary Capture instance (one 8-bit
// frame, MONOCHROME2 or RGB, no patient data) encoded as a complete DICOM
// file; makes every new "2.25." UID of the system.
//
// Every refusal of an input's content is an Error of kind
// base::ErrorKind::kUnsupported whose text begins with "formato no soportado: "
// (IsUnsupported tells them). Failures to open or read an input carry the
// platform's wording, no such prefix and no such kind: they say nothing about
// the content, so the caller may offer the file again.
//
// Nothing here writes a file or keeps state between calls; every operation
// may run on any thread. No input, however broken, makes an operation throw
// or allocate without bound: images are held to 65535 x 65535 pixels and to
// kMaxImageBytes of memory at the conversion's peak. A DICOM file is never
// read by the toolkit in the calling process: Inspect hands it to a reader
// process (see "the reader process" below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vestrano::dicomimg {

// ---- refusals ----

inline constexpr std::string_view kUnsupportedText = "formato no soportado";
// The unsupported-input error; the first part of every refusal message.
inline const base::Error ErrUnsupported{std::string(kUnsupportedText),
                                        base::ErrorKind::kUnsupported};

// "formato no soportado: " followed by Sprintf(format, args...), a refusal.
template <typename... A>
base::Error Unsupportedf(std::string_view format, const A&... args) {
  return base::Error(std::string(kUnsupportedText) + ": " + base::Sprintf(format, args...),
                     base::ErrorKind::kUnsupported);
}
// Whether err is a refusal of the content: ErrUnsupported or one built by Unsupportedf.
inline bool IsUnsupported(const base::Error& err) {
  return err.Is(base::ErrorKind::kUnsupported);
}

// ---- DICOM inspection ----

// What Inspect reads; each field trimmed of trailing NUL and blank bytes,
// empty when the element is missing or holds other than one text value.
struct Info {
  std::string StudyUID;        // (0020,000D)
  std::string SOPUID;          // (0008,0018)
  std::string SOPClassUID;     // (0002,0002), file meta group
  std::string TransferSyntax;  // (0002,0010), file meta group
};

// Whether bytes 128..131 of the file are "DICM". Never fails: an unreadable
// or short file is false.
bool IsDICOM(const std::string& path);
// The same test, keeping failures to open or read the file apart: a file
// shorter than 132 bytes is false, an open or read error is an Error.
base::Expected<bool> ProbeDICOM(const std::string& path);

// Reads and checks a DICOM file in a reader process, read the way the sender
// reads it (dcmfile::Load), so that a file is sent as it was inspected.
// Refusals:
//   "formato no soportado: DICOM ilegible: <cause>"   unreadable: no "DICM",
//       meta group not opened by (0002,0000), transfer syntax missing, empty
//       or unknown, an element that does not parse (a truncated file),
//       sequences nested more than 128 levels deep, more than 500000
//       elements, items and pixel fragments, elements so far out of order
//       that the toolkit takes long to read them, a Specific Character Set
//       term DICOM does not define, a data set left empty (a file meta group
//       length that takes it all);
//   "formato no soportado: DICOM demasiado grande: ..."   values that the
//       toolkit loads while it reads the file, in the sender as here (a
//       private creator of hundreds of megabytes), beyond kMaxImageBytes;
//   "formato no soportado: le faltan StudyInstanceUID, SOPInstanceUID o SOPClassUID"
//       also when the data set lacks its own SOP Class UID (0008,0016);
//   "formato no soportado: DICOM comprimido (<uid>) aún no se envía"   a
//       transfer syntax other than Implicit VR LE, Explicit VR LE or BE;
//       after the "le faltan" test, but a deflated data set right after the
//       file meta group;
//   "formato no soportado: MediaStorageSOPInstanceUID ... distinto de
//       SOPInstanceUID ..." (or the class pair): the file meta group says
//       otherwise than the data set, which a receiver would refuse.
// A reader process that crashes, is stopped at its limits (30 s, 512 MB) or
// gives no answer refuses the file too: "formato no soportado: DICOM
// ilegible: <how it ended>". A file that cannot be opened or read fails with
// the platform's error, unprefixed, as does a reader process that cannot be
// started: nothing is said of the content, and the file may be offered again.
base::Expected<Info> Inspect(const std::string& path);

// The stack of the thread on which the reader process hands the file to the
// toolkit (sys::RunOnStack). The toolkit recurses once per sequence level
// and takes some 1 KB of stack per level; this holds thousands of levels
// beyond what Inspect lets through. Reserved, not committed, on Windows.
inline constexpr size_t kReaderStackBytes = size_t{32} << 20;

// ---- the reader process ----

// Inspect starts this same program again with this environment variable set
// to "1" and the file's path as its one argument: a reader process, which
// reads the file, writes its verdict on standard output and ends. The
// operator never starts one. Every program that may call Inspect (the agent,
// and the test programs that reach it) begins its main with
//   if (dicomimg::ReaderRequested()) return dicomimg::ServeReader(sys::Args(argc, argv));
inline constexpr std::string_view kReaderVariable = "TAVRO_VESTRANO_LECTOR";
// Whether this process was started as a reader process.
bool ReaderRequested();
// The whole run of a reader process, given its command line's words; the
// process's exit code (0 once it has answered).
int ServeReader(const std::vector<std::string>& args);

// ---- UIDs ----

// "2.25." and the decimal value of a random version-4 UUID (29 to 44
// characters). Fails with "no se pudo generar UID: <cause>".
base::Expected<std::string> NewUID();

// ---- image conversion ----

// What a converted image's data set is built from.
struct Meta {
  std::string StudyUID;
  std::string SeriesUID;
  std::string SOPUID;
  int32_t InstanceNumber = 0;
  std::string Modality;  // UTF-8; written in ISO 8859-1, "?" for what it lacks
  std::string Station;   // UTF-8; written in ISO 8859-1, "?" for what it lacks
  base::Time Taken;      // date and time written in Taken's own offset
};

// The most memory converting one image may take at its peak: the file read
// whole, the decoded image and the decoder's own buffers (a progressive JPEG
// keeps all its coefficients), then the decoded image beside the DICOM file
// with its output samples (three per pixel for colour, also for a palette
// with colours). Images that would need more are refused, so that the 32-bit
// agent stays below 512 MB whatever it is given.
inline constexpr uint64_t kMaxImageBytes = uint64_t{448} << 20;

// Whether the file's header reads as a supported JPEG or BMP image (chosen by
// the content, never by the name). Refuses with
// "formato no soportado: imagen ilegible: <decoder's message>" (also
// "JPEG con N barridos (más de 500)", counted before any scan is decoded), or
// "formato no soportado: imagen demasiado grande (WxH)" beyond 65535 pixels a
// side or kMaxImageBytes of memory (also for a file above kMaxImageBytes).
// Open and read errors come unprefixed.
base::Error CheckImage(const std::string& path);

// Decodes the whole image and returns the complete Secondary Capture DICOM
// file (preamble, "DICM", file meta group, Explicit VR Little Endian data set)
// for the caller to write. Fails as CheckImage does, also for pixel data that
// does not decode (a truncated JPEG passes CheckImage and fails here).
base::Expected<std::string> FromImage(const std::string& path, const Meta& meta);

}  // namespace vestrano::dicomimg
