// What the tests of several components share, all of it: light.h (temporary
// folders, files, certificates, ports, processes) and, here, made-up JPEG/BMP
// captures, DICOM files and DCMTK's storescp as a receiver. Tests that need
// only the light part include light.h and link vestrano_testsupport_light,
// without DCMTK or libjpeg.
//
// Images and DICOM work everywhere; storescp is POSIX only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/light.h"

namespace vestrano::testsupport {

// ---- images ----

struct JpegOptions {
  bool progressive = false;
  bool arithmetic = false;
  int quality = 95;
};
// A JPEG of pixels: width * height * components samples (grey, RGB or CMYK).
std::string Jpeg(uint32_t width, uint32_t height, int components, const std::vector<uint8_t>& pixels,
                 JpegOptions o = {});

// width * height pixels of components samples, each given by f(x, y, component).
template <typename F>
std::vector<uint8_t> Fill(uint32_t width, uint32_t height, int components, F f) {
  std::vector<uint8_t> v;
  v.reserve(size_t{width} * height * components);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) v.push_back(static_cast<uint8_t>(f(x, y, c)));
  return v;
}

// A BMP file built field by field.
struct BmpSpec {
  int32_t width = 1;
  int32_t height = 1;  // negative: rows stored top-down
  uint16_t bpp = 24;
  uint32_t info_len = 40;
  uint32_t compression = 0;
  uint16_t planes = 1;
  uint32_t image_size = 0;  // the header's pixel byte count, as written
  std::string palette;      // B, G, R, reserved per entry, before the pixels
  uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};  // R, G, B, A
  int32_t offset_delta = 0;  // added to the pixel data offset
};
// stored_rows are the pixel rows in file order, unpadded; each is padded to 4 bytes.
std::string Bmp(const BmpSpec& s, const std::vector<std::string>& stored_rows);

// Made-up captures whose pattern (stripes over a gradient) depends on seed,
// so that two seeds give two contents and the same arguments the same bytes.
// A baseline JPEG, colour (3 components) or grey (1).
std::string MakeJPEG(int width, int height, int seed, bool colour = true, int quality = 90);
// An uncompressed 24-bit bottom-up BMP.
std::string MakeBMP(int width, int height, int seed);

// ---- DICOM ----

inline constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";
inline constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// Writes a DICOM file (Explicit VR Little Endian, Latin-1 patient name) with
// 16-bit grey pixel data of at least pixel_bytes bytes; empty UIDs are
// written empty.
void WriteDICOM(const std::string& path, const std::string& sop_class, const std::string& sop_instance,
                size_t pixel_bytes = 4096);

// Ways a DICOM file has hidden sequences nested far too deep from a walk of
// its bytes that imitates the toolkit's reader, each of which once crashed
// the toolkit (stack exhaustion) at 50000 levels.
enum class Hidden {
  kSequenceDelimiter,           // a sequence of defined length that a delimiter opens and ends: the
                                // nesting follows it, within its declared length (Explicit VR LE)
  kSequenceDelimiterImplicit,   // the same in Implicit VR Little Endian
  kSequenceDelimiterBigEndian,  // the same in Explicit VR Big Endian
  kItemDelimiter,               // an item of defined length that a delimiter ends at once: the
                                // nesting is in the next item, within the first one's length
  kOverlongItemUN,              // a 16-byte UN value opening with an item longer than the file:
                                // the nesting follows the value
  kOverlongItemImplicit,        // the same with a private value in Implicit VR
  kImplicitMeta,                // the file meta group written in Implicit VR Little Endian
  kBigEndianMeta,               // the file meta group written in Explicit VR Big Endian
};
// A complete file (SOP Class, SOP Instance and Study Instance UIDs, a
// Secondary Capture) whose data set holds levels nested sequences, one item
// each, hidden as how says; 36 bytes a level.
std::string HiddenNesting(Hidden how, int levels);

// The data set of a DICOM file, or of raw data set bytes in the given
// transfer syntax, re-encoded the same canonical way for comparison; a text
// naming the failure when it does not read.
std::string CanonicalFile(const std::string& path);
std::string CanonicalBytes(const std::string& bytes, const std::string& transfer_syntax);

// ---- DCMTK's storescp (POSIX) ----

struct StorescpOptions {
  int port = 0;                  // 0: a free port
  bool start = true;             // start at once
  bool verbose = false;          // -v: its log then shows every store (see Stores)
  std::vector<std::string> env;  // added to its environment, e.g. "TCP_NODELAY=1"
};

// storescp on 127.0.0.1, storing what it receives into dir(); args come
// before the output folder and the port (e.g. StorescpTLS(TestCerts())).
// Start waits until the port accepts connections; Stop ends it (SIGTERM,
// then SIGKILL) and it may be started again on the same port. Stopped on
// destruction.
class Storescp {
 public:
  explicit Storescp(std::vector<std::string> args, StorescpOptions o = {});
  ~Storescp();
  Storescp(const Storescp&) = delete;
  Storescp& operator=(const Storescp&) = delete;

  void Start();
  void Stop();
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return out_; }
  std::vector<std::string> Files() const;
  // Store requests received over every start; needs verbose.
  int Stores() const;
  std::string Log() const { return ReadAll(log_); }

 private:
  std::vector<std::string> args_;
  StorescpOptions opts_;
  TempDir work_;
  std::string out_, log_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace vestrano::testsupport
