// Internal to dicomimg: the DICOM toolkit's start-up check, the reader
// process behind Inspect (its limits, its quick first walk, its answer),
// decoded images and the two decoders behind CheckImage and FromImage.
// Decoders work on the file's bytes in memory, so a
// failure here is always a verdict on the content; their messages are the
// second part of "imagen ilegible: ...".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/sys/sys.h"

namespace vestrano::dicomimg {

// Loads the DICOM data dictionary once and quietens the toolkit's own log
// (its findings come back in our errors). Fails when no dictionary loads.
base::Error DCMTKReady();

// Sequences nested deeper than this are refused: the toolkit's reader,
// writer and destructor recurse once per level.
inline constexpr int kMaxNesting = 128;
// Elements, items and pixel fragments above this are refused: the reader
// makes an object of each (some 250 bytes and 3.5 microseconds apiece on a
// 64-bit build).
inline constexpr uint64_t kMaxElements = 500'000;
// The reader places each element in its data set's sorted list by walking
// back from the largest tag, and looks each private element's creator up in
// a list; beyond this many steps (about a second) a file is refused.
inline constexpr uint64_t kMaxInsertSteps = 100'000'000;
// The most memory the values of one file may take when the sender loads it
// as the reader does (dcmfile::Load): the short values it loads, and the
// long ones that the toolkit loads all the same, to look something up with
// them (a private creator), each of which counts four times its length: so
// much the toolkit was measured to take for one. Every other long value
// stays in the file, and the sender sends it from there.
inline constexpr uint64_t kMaxSendBytes = kMaxImageBytes;

// What a walk of the bytes saw of the file meta group.
struct MetaFacts {
  bool seen = false;                // at least one element of group 0002
  bool group_length_first = false;  // the first one is (0002,0000)
  bool has_syntax = false;          // (0002,0010) is there
  uint64_t syntax_length = 0;       // its length field
  std::string syntax;               // its value, when at most dcmfile::kMaxReadLength bytes
};
// The refusal the file meta group earns, if any: not opened by (0002,0000),
// no, an over-long, an empty or an unregistered transfer syntax
// ("formato no soportado: DICOM ilegible: ...").
base::Error JudgeMeta(const MetaFacts& meta);

// What QuickCheck found.
struct QuickLook {
  base::Error refusal;  // "formato no soportado: DICOM ilegible: ..." or none
  MetaFacts meta;
};
// Walks the element structure of the DICOM file at path (its marker already
// checked) without keeping anything; refuses when sequences nest deeper than
// kMaxNesting, when there are more than kMaxElements elements, items and
// fragments, or when placing them would take more than kMaxInsertSteps. A
// deflated data set is not walked. What does not parse, and a file that
// cannot be read, are left for the toolkit to report. Run by the reader
// process before the toolkit reads the file: it saves time, and is no
// defence the reader relies on.
QuickLook QuickCheck(const std::string& path);

// ---- the reader process ----

// How Inspect runs one reader process.
struct ReaderRun {
  // Time, memory (address space or job memory) and answer size.
  sys::ChildLimits limits{std::chrono::seconds(30), uint64_t{512} << 20, size_t{64} << 10};
  // Tests only: false leaves QuickCheck out, so that the toolkit itself meets
  // what the quick walk would refuse.
  bool quick_check = true;
};
// Inspect with the given run.
base::Expected<Info> InspectWith(const std::string& path, const ReaderRun& run);

// The reader's side: the file at path read and judged (QuickCheck when
// quick_check, then the toolkit's reading on this thread, then what it
// built). Only a reader process calls it.
base::Expected<Info> ReadAndJudge(const std::string& path, bool quick_check);

// The reader's answer on its standard output: one line, a word and its
// fields, each after one blank:
//   "info" StudyUID SOPUID SOPClassUID TransferSyntax
//   "rechazo" <refusal's text after "formato no soportado: ">
//   "fallo" <error's text>                 (the file could not be read)
// Every byte outside "!".."~", and "%" itself, is written as "%" and two
// upper-case hexadecimal digits, so that any value passes byte for byte.
std::string EncodeAnswer(const base::Expected<Info>& result);
// The answer back as Inspect gives it: an Info, a refusal of kind
// kUnsupported, or a plain error; nullopt when out is no answer (also when
// anything precedes or follows the one line).
std::optional<base::Expected<Info>> DecodeAnswer(std::string_view out);
// The argument that tells a reader to leave QuickCheck out.
inline constexpr std::string_view kWithoutQuickCheck = "--sin-paso-previo";

// How an Image stores its pixels; rows top-down, no row padding.
enum class Model {
  kGray8,     // 1 byte per pixel
  kGray16,    // 2 bytes per pixel, big-endian
  kPaletted,  // 1 byte per pixel, an index into palette
  kRGB,       // R, G, B
  kRGBX,      // R, G, B and an ignored byte (opaque)
  kNRGBA,     // R, G, B and alpha, not premultiplied
};

struct Image {
  Model model = Model::kGray8;
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<uint8_t[]> pix;
  std::array<uint8_t, 256 * 3> palette{};  // R, G, B per entry, kPaletted only
};

size_t BytesPerPixel(Model m);

// What a header tells: the size, the bytes per pixel of the decoded image,
// the most output samples per pixel it may give, and the bytes the decoder
// holds beside the decoded image (a whole-image coefficient buffer).
struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  uint32_t samples = 1;
  uint64_t work_bytes = 0;
};
// The most memory converting the image takes at once, its file of
// file_bytes included: the file, the decoded image and the decoder's buffers
// while decoding; then the decoded image and the output samples.
uint64_t PeakBytes(const Header& h, uint64_t file_bytes);
// Whether an image of this header may be converted: at most 65535 pixels a
// side (Rows and Columns are 16-bit) and kMaxImageBytes at the peak.
bool SizeAllowed(const Header& h, uint64_t file_bytes);

// The most scans a JPEG may have. Encoders write about ten (libjpeg's own
// progression for four components, 18); libjpeg decodes every scan over
// every block of the image, so a small file of thousands of repeated scans
// would hold the conversion for minutes. The scans are counted from the
// markers before any is decoded. libjpeg-turbo's TurboJPEG decoder, asked
// to limit scans, stops at the same number.
inline constexpr int kMaxJPEGScans = 500;

enum class Format { kUnknown, kJPEG, kBMP };
// By the first bytes: FF D8 is JPEG; "BM", four bytes, four zero bytes is BMP.
Format Sniff(std::string_view data);

// The decoders' own messages ("image: unknown format", "bmp: unsupported BMP
// image", "unsupported JPEG feature: ...", "invalid JPEG format: ...").
base::Expected<Header> ProbeImage(std::string_view data);
base::Expected<Image> decode(std::string_view data);

base::Expected<Header> ProbeJPEG(std::string_view data);
base::Expected<Image> DecodeJPEG(std::string_view data);
base::Expected<Header> ProbeBMP(std::string_view data);
base::Expected<Image> DecodeBMP(std::string_view data);

// The failure a decoder gives when a pixel buffer cannot be allocated, of
// kind base::ErrorKind::kNoMemory; the conversion turns it into the
// "demasiado grande" refusal.
inline constexpr std::string_view kNoMemory = "sin memoria para la imagen";
inline base::Error NoMemory() {
  return base::Error(std::string(kNoMemory), base::ErrorKind::kNoMemory);
}

// Reads a whole input file into memory. Open and read errors carry the
// platform's wording ("open <path>: <cause>"); a file above limit bytes is
// refused as too big.
base::Expected<std::string> ReadInput(const std::string& path, uint64_t limit);

// A buffer of n bytes, not initialised; null when it cannot be allocated.
std::unique_ptr<uint8_t[]> AllocPixels(uint64_t n);

// Whether every pixel is gray after the premultiplied 8-bit conversion.
bool isGray(const Image& img);

// The samples of img: one byte per pixel when gray, else R, G, B per pixel.
struct Pixels {
  uint16_t samples = 1;
  std::string photometric;  // "MONOCHROME2" or "RGB"
  uint64_t size = 0;        // width * height * samples, before padding
};
// Decides gray or colour.
Pixels PixelLayout(const Image& img);
// Writes the samples of layout into out (layout.size bytes), top row first.
void extractPixels(const Image& img, const Pixels& layout, uint8_t* out);

// ⌊⌊s × 257 × a ÷ 255⌋ ÷ 256⌋: a sample premultiplied by its alpha.
inline uint8_t Premultiply(uint8_t s, uint8_t a) {
  return static_cast<uint8_t>((uint32_t{s} * 257u * a / 255u) / 256u);
}

}  // namespace vestrano::dicomimg
