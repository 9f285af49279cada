/*
 * Tests CheckImage and FromImage. Each test writes a BMP or JPEG built by the fixtures into a
 * temporary directory, converts it, and inspects the result in two ways: loaded back by DCMTK
 * through ReadBack, and walked byte by byte with Walk. The cases cover element order, VRs and
 * values, the photometric choice and sample layout, kinds of JPEG, refusal texts for malformed or
 * oversized inputs, the JPEG scan limit, unreadable paths, and extractPixels on 16-bit gray.
 * CheckImage judges headers only, so several cases expect it to accept an input that FromImage
 * then refuses.
 */
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/fixtures_test.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {
namespace {

using namespace testing;  // NOLINT

// Eleven characters, so its UI value is written as 12 bytes, which FileLayoutByteForByte checks.
const std::string kUID = "2.25.123456";  // odd length: padded with a NUL

// Metadata shared by most tests. Taken at -03:00 is still 31 December locally but already 2027 in
// UTC, so the expected "20261231" and "235958" show that the date and time use Taken's own offset.
Meta TestMeta() {
  Meta m;
  m.StudyUID = "1.2.3.4";
  m.SeriesUID = "1.2.3.4.5";
  m.SOPUID = kUID;
  m.InstanceNumber = 7;
  m.Modality = "OT";
  m.Station = "sala1";
  // 23:59:58 on the last day of 2026 at -03:00 (already 2027 in UTC).
  m.Taken = base::Time::FromCivil({2026, 12, 31, 23, 59, 58, 0}, -3 * 3600);
  return m;
}

// A converted file read back with DCMTK.
struct ReadBack {
  // Stays an empty file format when the conversion fails, so later lookups fall back to their
  // defaults; bytes keeps the raw output.
  std::unique_ptr<DcmFileFormat> ff = std::make_unique<DcmFileFormat>();
  std::string bytes;

  DcmDataset* ds() const { return ff->getDataset(); }
  // Looks up group 0002 tags in the meta header and all other tags in the data set; a missing tag
  // gives "" because v stays empty.
  std::string Str(const DcmTagKey& tag) const {
    OFString v;
    DcmItem* where = tag.getGroup() == 0x0002 ? static_cast<DcmItem*>(ff->getMetaInfo())
                                              : static_cast<DcmItem*>(ds());
    where->findAndGetOFStringArray(tag, v);
    return v.c_str();
  }
  Uint16 U16(const DcmTagKey& tag) const {
    // 0xFFFF marks a missing tag, and no test expects that value.
    Uint16 v = 0xFFFF;
    ds()->findAndGetUint16(tag, v);
    return v;
  }
  std::string Pixels() const {
    DcmElement* e = nullptr;
    if (ds()->findAndGetElement(DCM_PixelData, e).bad()) return "<none>";
    Uint8* p = nullptr;
    e->getUint8Array(p);
    return std::string(reinterpret_cast<char*>(p), e->getLength());
  }
};

// Runs the whole path for one input: writes it, expects CheckImage to accept it, converts it,
// writes the .dcm beside it and loads that with DCMTK. After a failed conversion it records the
// failure and returns the empty ReadBack, so the caller's loop continues.
ReadBack Convert(const TempDir& dir, const std::string& name, const std::string& image,
                 const Meta& meta = TestMeta()) {
  ReadBack r;
  const std::string in = dir.Write(name, image);
  EXPECT_TRUE(CheckImage(in).ok()) << CheckImage(in).text();
  auto out = FromImage(in, meta);
  EXPECT_TRUE(out.has_value()) << name << ": " << out.error().text();
  if (!out) return r;
  r.bytes = *out;
  const std::string dcm = dir.Write(name + ".dcm", *out);
  OFCondition c = r.ff->loadFile(dcm.c_str());
  EXPECT_TRUE(c.good()) << c.text();
  return r;
}

// Expected samples in R, G, B order, one byte per int.
std::string Rgb(std::initializer_list<int> v) { return Bytes(v); }

// Pixels stored by a BMP: B, G, R per pixel.
std::string BGR(std::initializer_list<std::array<int, 3>> rgb) {
  std::string s;
  for (const auto& p : rgb) s += Bytes({p[2], p[1], p[0]});
  return s;
}
// The same swap with the fourth byte kept last, e.g. {{1, 2, 3, 255}} gives 3, 2, 1, 255.
std::string BGRA(std::initializer_list<std::array<int, 4>> rgba) {
  std::string s;
  for (const auto& p : rgba) s += Bytes({p[2], p[1], p[0], p[3]});
  return s;
}

// A BMP header spec with 24 bits per pixel and a 40-byte info header unless given otherwise. A
// negative height stores rows top-down, as the GrayOrColour cases show.
BmpSpec BmpHeader(int32_t width, int32_t height, uint16_t bpp = 24, uint32_t info_len = 40) {
  BmpSpec s;
  s.width = width;
  s.height = height;
  s.bpp = bpp;
  s.info_len = info_len;
  return s;
}

// Compares the meta header and the data set element by element, in stored order, by tag, VR and
// value.
TEST(FromImage, EveryElementInOrderWithItsVRAndValue) {
  TempDir dir;
  Meta meta = TestMeta();
  // Mixes a Latin-1 character (º), one outside Latin-1 (—), ñ and the invalid UTF-8 byte 0xFF, to
  // exercise Latin1.
  meta.Station = "Sala Nº1 — ñ\xFF";
  meta.Modality = "XC";
  ReadBack r = Convert(dir, "c.bmp", Bmp(BmpHeader(2, 1), {BGR({{200, 10, 20}, {1, 2, 3}})}), meta);
  ASSERT_FALSE(r.bytes.empty());

  // An empty value means only the tag and VR are checked; these elements come from DCMTK's writer,
  // not from Convert.
  const struct {
    DcmTagKey tag;
    const char* vr;
    std::string value;
  } want_meta[] = {
      {DCM_FileMetaInformationGroupLength, "UL", ""},
      {DCM_FileMetaInformationVersion, "OB", ""},
      {DCM_MediaStorageSOPClassUID, "UI", kSecondaryCapture},
      {DCM_MediaStorageSOPInstanceUID, "UI", kUID},
      {DCM_TransferSyntaxUID, "UI", kExplicitLE},
      {DCM_ImplementationClassUID, "UI", ""},
      {DCM_ImplementationVersionName, "SH", ""},
  };
  DcmMetaInfo* mi = r.ff->getMetaInfo();
  ASSERT_EQ(mi->card(), std::size(want_meta));
  for (unsigned long i = 0; i < mi->card(); ++i) {
    DcmElement* e = mi->getElement(i);
    EXPECT_EQ(e->getTag(), want_meta[i].tag) << i;
    EXPECT_STREQ(DcmVR(e->getVR()).getVRName(), want_meta[i].vr) << i;
    if (!want_meta[i].value.empty()) {
      EXPECT_EQ(r.Str(want_meta[i].tag), want_meta[i].value) << i;
    }
  }

  // Listed in tag order, so PlanarConfiguration (0028,0006) falls between
  // PhotometricInterpretation and Rows: the data set is sorted rather than kept in the order
  // Convert builds it.
  const struct {
    DcmTagKey tag;
    const char* vr;
    std::string value;
  } want[] = {
      {DCM_SpecificCharacterSet, "CS", "ISO_IR 100"},
      {DCM_SOPClassUID, "UI", kSecondaryCapture},
      {DCM_SOPInstanceUID, "UI", kUID},
      {DCM_StudyDate, "DA", "20261231"},  // in Taken's own offset
      {DCM_ContentDate, "DA", "20261231"},
      {DCM_StudyTime, "TM", "235958"},
      {DCM_ContentTime, "TM", "235958"},
      {DCM_AccessionNumber, "SH", ""},
      {DCM_Modality, "CS", "XC"},
      {DCM_ConversionType, "CS", "WSD"},
      {DCM_Manufacturer, "LO", ""},
      {DCM_ReferringPhysicianName, "PN", ""},
      {DCM_StationName, "SH", "Sala N\xBA" "1 ? \xF1?"},  // ISO 8859-1
      {DCM_PatientName, "PN", ""},
      {DCM_PatientID, "LO", ""},
      {DCM_PatientBirthDate, "DA", ""},
      {DCM_PatientSex, "CS", ""},
      {DCM_StudyInstanceUID, "UI", "1.2.3.4"},
      {DCM_SeriesInstanceUID, "UI", "1.2.3.4.5"},
      {DCM_StudyID, "SH", ""},
      {DCM_SeriesNumber, "IS", "1"},
      {DCM_InstanceNumber, "IS", "7"},
      {DCM_PatientOrientation, "CS", ""},
      {DCM_SamplesPerPixel, "US", "3"},
      {DCM_PhotometricInterpretation, "CS", "RGB"},
      {DCM_PlanarConfiguration, "US", "0"},
      {DCM_Rows, "US", "1"},
      {DCM_Columns, "US", "2"},
      {DCM_BitsAllocated, "US", "8"},
      {DCM_BitsStored, "US", "8"},
      {DCM_HighBit, "US", "7"},
      {DCM_PixelRepresentation, "US", "0"},
      {DCM_PixelData, "OW", ""},
  };
  DcmDataset* ds = r.ds();
  ASSERT_EQ(ds->card(), std::size(want));
  for (unsigned long i = 0; i < ds->card(); ++i) {
    DcmElement* e = ds->getElement(i);
    EXPECT_EQ(e->getTag(), want[i].tag) << i;
    EXPECT_STREQ(DcmVR(e->getVR()).getVRName(), want[i].vr) << e->getTag().toString();
    if (e->getTag() != DCM_PixelData) {
      OFString v;
      e->getOFStringArray(v);
      EXPECT_EQ(std::string(v.c_str()), want[i].value) << e->getTag().toString();
      // An empty expected text must mean a zero-length element, so blank fields are present but
      // hold no padding.
      EXPECT_EQ(e->getLength() == 0, want[i].value.empty()) << e->getTag().toString();
    }
  }
  // The BMP stores 20, 10, 200 and then 3, 2, 1; the file holds them as R, G, B with no padding,
  // since 6 is even.
  EXPECT_EQ(r.Pixels(), Rgb({200, 10, 20, 1, 2, 3}));
}

TEST(FromImage, GrayOrColourAndThePixelSamples) {
  // A 256-entry palette in which only entries 0..9 are gray. One header can then reach both
  // outcomes, since the photometric choice depends on the entries the pixels actually use.
  const std::string gray_palette = Palette([](int i) {
    // Entries 0..9 are gray, the rest colour; the images below use only 0..9.
    return i < 10 ? std::array<uint8_t, 3>{uint8_t(i * 20), uint8_t(i * 20), uint8_t(i * 20)}
                  : std::array<uint8_t, 3>{255, 0, uint8_t(i)};
  });
  // 8 bits per pixel, 3 pixels wide, one row.
  BmpSpec paletted = BmpHeader(3, 1, 8);
  paletted.palette = gray_palette;
  // 32 bits per pixel with a 108-byte info header.
  BmpSpec bitfields = BmpHeader(1, 1, 32, 108);
  bitfields.compression = 3;  // with the standard masks: no compression

  const struct {
    const char* name;
    std::string image;
    const char* photometric;
    std::string pixels;  // top row first, padded to even length
  } cases[] = {
      {"24-bit colour, rows bottom-up", Bmp(BmpHeader(2, 2), {BGR({{1, 2, 3}, {4, 5, 6}}), BGR({{7, 8, 9}, {10, 11, 12}})}),
       "RGB", Rgb({7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6})},
      {"24-bit colour, rows top-down", Bmp(BmpHeader(2, -2), {BGR({{1, 2, 3}, {4, 5, 6}}), BGR({{7, 8, 9}, {10, 11, 12}})}),
       "RGB", Rgb({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"24-bit, every pixel gray", Bmp(BmpHeader(2, 1), {BGR({{9, 9, 9}, {200, 200, 200}})}), "MONOCHROME2",
       Rgb({9, 200})},
      {"3x3 gray: odd count padded", Bmp(BmpHeader(3, 3), {BGR({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}), BGR({{4, 4, 4}, {5, 5, 5}, {6, 6, 6}}), BGR({{7, 7, 7}, {8, 8, 8}, {9, 9, 9}})}),
       "MONOCHROME2", Rgb({7, 8, 9, 4, 5, 6, 1, 2, 3, 0})},
      {"1x1 colour: odd count padded", Bmp(BmpHeader(1, 1), {BGR({{1, 2, 3}})}), "RGB", Rgb({1, 2, 3, 0})},
      {"8-bit, palette entries used are gray", Bmp(paletted, {Bytes({0, 5, 9})}), "MONOCHROME2",
       Rgb({0, 100, 180, 0})},
      {"8-bit, a colour entry used", Bmp(paletted, {Bytes({0, 5, 12})}), "RGB",
       Rgb({0, 0, 0, 100, 100, 100, 255, 0, 12, 0})},
      {"32-bit, 40-byte header: fourth byte ignored",
       Bmp(BmpHeader(2, 1, 32), {BGRA({{10, 20, 30, 0}, {40, 50, 60, 7}})}), "RGB",
       Rgb({10, 20, 30, 40, 50, 60})},
      {"32-bit, 124-byte header: alpha 0 gives black, 128 premultiplies",
       Bmp(BmpHeader(3, 1, 32, 124), {BGRA({{200, 100, 50, 255}, {200, 100, 50, 0}, {200, 100, 50, 128}})}),
       "RGB", Rgb({200, 100, 50, 0, 0, 0, 100, 50, 25, 0})},
      {"32-bit, 124-byte header, alpha 0 everywhere: opaque",
       Bmp(BmpHeader(2, 1, 32, 124), {BGRA({{200, 100, 50, 0}, {1, 2, 3, 0}})}), "RGB",
       Rgb({200, 100, 50, 1, 2, 3})},
      {"32-bit, 108-byte header, colour only where transparent",
       Bmp(BmpHeader(2, 1, 32, 108), {BGRA({{90, 90, 90, 255}, {255, 0, 0, 0}})}), "MONOCHROME2",
       Rgb({90, 0})},
      {"32-bit bit fields with the standard masks", Bmp(bitfields, {BGRA({{1, 2, 3, 255}})}), "RGB",
       Rgb({1, 2, 3, 0})},
      {"colour JPEG whose pixels are gray",
       Jpeg(16, 8, 3, Fill(16, 8, 3, [](uint32_t x, uint32_t, int) { return x < 8 ? 60 : 180; }),
            {.quality = 100}),
       "MONOCHROME2", ""},
  };
  TempDir dir;
  // Each case checks the photometric value, samples per pixel, whether PlanarConfiguration is
  // present, the element count and, when given, the exact samples. For example, the 124-byte case
  // turns 200, 100, 50 at alpha 128 into 100, 50, 25, keeps them at alpha 255, and gives black at
  // alpha 0.
  for (const auto& c : cases) {
    ReadBack r = Convert(dir, "img", c.image);
    EXPECT_EQ(r.Str(DCM_PhotometricInterpretation), c.photometric) << c.name;
    const bool rgb = std::string(c.photometric) == "RGB";
    // Gray has 1 sample per pixel, RGB 3.
    EXPECT_EQ(r.U16(DCM_SamplesPerPixel), rgb ? 3 : 1) << c.name;
    EXPECT_EQ(r.ds()->tagExists(DCM_PlanarConfiguration), rgb) << c.name;
    EXPECT_EQ(r.ds()->card(), rgb ? 33u : 32u) << c.name;  // 36 or 35 with the meta group's three
    // The JPEG case leaves pixels empty, so its lossy samples are not compared exactly.
    if (!c.pixels.empty()) {
      EXPECT_EQ(r.Pixels(), c.pixels) << c.name;
    }
    // Pixel Data has even length in every case.
    EXPECT_EQ(r.Pixels().size() % 2, 0u) << c.name;
  }
}

// Converts gray, colour, progressive and CMYK JPEGs of 33x17 and checks the size, the photometric
// value and the first pixel's samples within 10.
TEST(FromImage, JPEGKinds) {
  TempDir dir;
  const uint32_t w = 33, h = 17;  // not a multiple of the block size
  // At pixel (0, 0) this gives 0 for component 0, 80 for component 1 and 160 for component 2, the
  // expected first samples.
  auto gradient = [](uint32_t x, uint32_t y, int c) { return (x * 7 + y * 3 + c * 80) % 256; };
  // Components 0 and 3 are full and 1 and 2 are zero; the case expects this to decode as red 255,
  // 0, 0.
  auto cmyk_red = [](uint32_t, uint32_t, int c) { return c == 0 || c == 3 ? 255 : 0; };
  const struct {
    const char* name;
    std::string image;
    const char* photometric;
    std::array<int, 3> first;  // the first pixel, within 10
  } cases[] = {
      {"gray baseline", Jpeg(w, h, 1, Fill(w, h, 1, gradient)), "MONOCHROME2", {0, 0, 0}},
      {"colour baseline", Jpeg(w, h, 3, Fill(w, h, 3, gradient)), "RGB", {0, 80, 160}},
      {"colour progressive", Jpeg(w, h, 3, Fill(w, h, 3, gradient), {.progressive = true}), "RGB",
       {0, 80, 160}},
      {"gray progressive", Jpeg(w, h, 1, Fill(w, h, 1, gradient), {.progressive = true}),
       "MONOCHROME2", {0, 0, 0}},
      {"CMYK (Adobe, inverted)", Jpeg(w, h, 4, Fill(w, h, 4, cmyk_red), {.quality = 100}), "RGB",
       {255, 0, 0}},
  };
  for (const auto& c : cases) {
    ReadBack r = Convert(dir, "capture.bmp", c.image);  // the name says BMP; the content decides
    EXPECT_EQ(r.Str(DCM_PhotometricInterpretation), c.photometric) << c.name;
    EXPECT_EQ(r.U16(DCM_Rows), h) << c.name;
    EXPECT_EQ(r.U16(DCM_Columns), w) << c.name;
    const bool rgb = std::string(c.photometric) == "RGB";
    const std::string px = r.Pixels();
    // Samples rounded up to even: 33 x 17 = 561 gray samples give 562, and 1683 colour samples
    // give 1684.
    ASSERT_EQ(px.size(), (w * h * (rgb ? 3 : 1) + 1) & ~1u) << c.name;
    for (int i = 0; i < (rgb ? 3 : 1); ++i) {
      EXPECT_NEAR(static_cast<uint8_t>(px[i]), c.first[i], 10) << c.name << " sample " << i;
    }
  }
}

// The JPEG header's SOF marker and precision rewritten.
std::string PatchSOF(std::string jpeg, uint8_t marker, int precision = 8) {
  // With at on the marker's 0xFF byte, at+1 is the marker code and at+4 the sample precision,
  // which follows the 2-byte segment length.
  const size_t at = FindMarker(jpeg, 0xC0);
  jpeg[at + 1] = static_cast<char>(marker);
  jpeg[at + 4] = static_cast<char>(precision);
  return jpeg;
}

// The JPEG header's height and width rewritten (in a baseline frame header,
// or in the one sof names).
std::string PatchSize(std::string jpeg, uint16_t width, uint16_t height, uint8_t sof = 0xC0) {
  // Height goes in at+5..at+6 and width in at+7..at+8, each big-endian. Only the header changes,
  // so CheckImage judges a size that the scan data does not have.
  const size_t at = FindMarker(jpeg, sof);
  jpeg[at + 5] = static_cast<char>(height >> 8);
  jpeg[at + 6] = static_cast<char>(height & 0xFF);
  jpeg[at + 7] = static_cast<char>(width >> 8);
  jpeg[at + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// Each malformed or unsupported input must be refused by FromImage as an unsupported format, with
// an exact text, or with a prefix where libjpeg's message varies; CheckImage has its own
// expectation.
TEST(CheckImageAndFromImage, Refusals) {
  constexpr const char* kIllegible = "formato no soportado: imagen ilegible: ";
  const std::string unsupported_bmp = std::string(kIllegible) + "bmp: unsupported BMP image";
  const std::string bmp_eof = std::string(kIllegible) + "unexpected EOF";
  const std::string unknown = std::string(kIllegible) + "image: unknown format";

  // A 1x1 24-bit BMP with one field changed by change; rows can be given so that they match the
  // header.
  auto bmp = [](auto change, std::vector<std::string> rows = {BGR({{1, 2, 3}})}) {
    BmpSpec s = BmpHeader(1, 1);
    change(s);
    return Bmp(s, rows);
  };
  const std::string jpeg = Jpeg(64, 64, 3, Fill(64, 64, 3, [](uint32_t x, uint32_t y, int c) {
                                  return (x * y + c * 50) % 256;
                                }));
  std::string corrupt = jpeg;
  // Overwrites 40 bytes starting 20 past the start-of-scan marker, inside the entropy-coded data,
  // so only decoding finds the damage.
  const size_t scan = FindMarker(jpeg, 0xDA) + 20;
  for (size_t i = scan; i < scan + 40; ++i) corrupt[i] = static_cast<char>(0xA5 ^ i);
  // The first AC scan of a progressive JPEG again: its coefficients' bits
  // would be read twice.
  auto product = [](uint32_t x, uint32_t y, int) { return x * y % 256; };
  const std::string bogus_progression =
      RepeatScan(Jpeg(64, 64, 1, Fill(64, 64, 1, product), {.progressive = true}), 1, 3);
  // Two rows of 2 pixels, so dropping the last 8 bytes removes exactly the final row: 6 bytes of
  // pixels plus 2 of row padding.
  std::string two_row_bmp = Bmp(BmpHeader(2, 2), {BGR({{1, 2, 3}, {4, 5, 6}}), BGR({{7, 8, 9}, {1, 2, 3}})});

  const struct {
    const char* name;
    std::string bytes;
    std::string check;  // CheckImage's error, "" for none
    std::string from;   // FromImage's error; a prefix when it ends in ": "
  } cases[] = {
      {"PNG", "\x89PNG\r\n\x1a\n" + std::string(64, '\0'), unknown, unknown},
      {"empty", "", unknown, unknown},
      {"BM without the zero bytes", "BM" + std::string(60, '\x01'), unknown, unknown},
      {"16 bits per pixel", bmp([](BmpSpec& s) { s.bpp = 16; }), unsupported_bmp, unsupported_bmp},
      {"4 bits per pixel", bmp([](BmpSpec& s) { s.bpp = 4; s.palette = std::string(64, '\0'); }),
       unsupported_bmp, unsupported_bmp},
      {"palette of 16 entries",
       bmp([](BmpSpec& s) { s.bpp = 8; s.palette = Palette([](int) { return std::array<uint8_t, 3>{}; }, 16); },
           {Bytes({0})}),
       unsupported_bmp, unsupported_bmp},
      {"run-length compression", bmp([](BmpSpec& s) { s.compression = 1; }), unsupported_bmp,
       unsupported_bmp},
      {"bit fields in a 40-byte header", bmp([](BmpSpec& s) { s.bpp = 32; s.compression = 3; }),
       unsupported_bmp, unsupported_bmp},
      {"other bit-field masks",
       bmp([](BmpSpec& s) { s.bpp = 32; s.info_len = 124; s.compression = 3; s.masks[3] = 0; }),
       unsupported_bmp, unsupported_bmp},
      {"two planes", bmp([](BmpSpec& s) { s.planes = 2; }), unsupported_bmp, unsupported_bmp},
      {"12-byte header", bmp([](BmpSpec& s) { s.info_len = 12; }), unsupported_bmp, unsupported_bmp},
      {"pixel data elsewhere", bmp([](BmpSpec& s) { s.offset_delta = 2; }), unsupported_bmp,
       unsupported_bmp},
      {"negative width", bmp([](BmpSpec& s) { s.width = -1; }), unsupported_bmp, unsupported_bmp},
      {"zero width", bmp([](BmpSpec& s) { s.width = 0; }, {}), unsupported_bmp, unsupported_bmp},
      {"zero height", bmp([](BmpSpec& s) { s.height = 0; }, {}), unsupported_bmp, unsupported_bmp},
      {"wider than 65535", bmp([](BmpSpec& s) { s.width = 65536; }, {}),
       "formato no soportado: imagen demasiado grande (65536x1)",
       "formato no soportado: imagen demasiado grande (65536x1)"},
      {"more pixels than memory allows", bmp([](BmpSpec& s) { s.width = 40000; s.height = 40000; }, {}),
       "formato no soportado: imagen demasiado grande (40000x40000)",
       "formato no soportado: imagen demasiado grande (40000x40000)"},
      {"BMP header cut short", two_row_bmp.substr(0, 30), bmp_eof, bmp_eof},
      {"BMP without its last row", two_row_bmp.substr(0, two_row_bmp.size() - 8), "", bmp_eof},
      {"JPEG cut in the scan", jpeg.substr(0, jpeg.size() / 2), "",
       std::string(kIllegible) + "invalid JPEG format: Premature end of JPEG file"},
      {"JPEG cut before the scan", jpeg.substr(0, FindMarker(jpeg, 0xDA)),
       std::string(kIllegible) + "invalid JPEG format: Premature end of JPEG file",
       std::string(kIllegible) + "invalid JPEG format: Premature end of JPEG file"},
      {"JPEG with corrupt entropy data", corrupt, "", std::string(kIllegible) + "invalid JPEG format: "},
      {"progressive JPEG with its first AC scan repeated", bogus_progression, "",
       std::string(kIllegible) +
           "invalid JPEG format: Inconsistent progression sequence for component 0 coefficient 1"},
      {"arithmetic coding", Jpeg(16, 16, 1, Fill(16, 16, 1, [](uint32_t x, uint32_t, int) { return x; }), {.arithmetic = true}),
       std::string(kIllegible) + "unsupported JPEG feature: arithmetic coding",
       std::string(kIllegible) + "unsupported JPEG feature: arithmetic coding"},
      {"lossless", PatchSOF(jpeg, 0xC3), std::string(kIllegible) + "unsupported JPEG feature: lossless",
       std::string(kIllegible) + "unsupported JPEG feature: lossless"},
      {"hierarchical", PatchSOF(jpeg, 0xC5),
       std::string(kIllegible) + "unsupported JPEG feature: hierarchical",
       std::string(kIllegible) + "unsupported JPEG feature: hierarchical"},
      {"JPEG declaring 60000x60000", PatchSize(jpeg, 60000, 60000),
       "formato no soportado: imagen demasiado grande (60000x60000)",
       "formato no soportado: imagen demasiado grande (60000x60000)"},
      {"12-bit", PatchSOF(jpeg, 0xC1, 12),
       std::string(kIllegible) + "unsupported JPEG feature: 12-bit precision",
       std::string(kIllegible) + "unsupported JPEG feature: 12-bit precision"},
  };
  TempDir dir;
  // Every input is named image.jpg; the content, not the extension, decides the format.
  for (const auto& c : cases) {
    const std::string p = dir.Write("image.jpg", c.bytes);
    // An empty expectation means CheckImage accepts: the header passes and only FromImage's
    // decoding finds the fault, as with the truncated BMP rows and JPEG scans.
    EXPECT_EQ(CheckImage(p).text(), c.check) << c.name;
    auto out = FromImage(p, TestMeta());
    ASSERT_FALSE(out.has_value()) << c.name;
    const std::string& text = out.error().text();
    // A prefix expectation also requires text after it, so the cause is never empty.
    if (c.from.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.from) && text.size() > c.from.size()) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.from) << c.name;
    }
    // Each refusal here is of the unsupported kind, unlike the unreadable-path failures tested
    // below.
    EXPECT_TRUE(IsUnsupported(out.error())) << c.name;
  }
}

// What an image costs at the conversion's peak is held against the memory
// budget: output samples (three per pixel for a palette with colours), the
// decoded image, the file, and a progressive JPEG's coefficient buffer. Only
// headers are given: CheckImage judges them alone.
TEST(CheckImageAndFromImage, SizeCountsThePeakMemory) {
  auto pattern = [](uint32_t x, uint32_t y, int c) { return (x * 7 + y * 3 + c * 50) % 256; };
  const std::string gray = Jpeg(16, 16, 1, Fill(16, 16, 1, pattern));
  const std::string colour = Jpeg(16, 16, 3, Fill(16, 16, 3, pattern));
  const std::string progressive = Jpeg(16, 16, 1, Fill(16, 16, 1, pattern), {.progressive = true});
  // A header-only 8-bit BMP whose palette is gray, or whose entry 255 is colour when coloured is
  // true; with no rows it can be judged but not decoded.
  auto palette_bmp = [](int32_t side, bool coloured) {
    BmpSpec s = BmpHeader(side, side, 8);
    s.palette = Palette([&](int i) {
      return std::array<uint8_t, 3>{uint8_t(i), uint8_t(i), uint8_t(coloured && i == 255 ? 0 : i)};
    });
    return Bmp(s, {});
  };
  const struct {
    const char* name;
    std::string header;
    bool accepted;
  } cases[] = {
      {"grey JPEG 15000x15000", PatchSize(gray, 15000, 15000), true},
      {"grey JPEG 20000x20000", PatchSize(gray, 20000, 20000), false},
      {"grey JPEG 65500x16000", PatchSize(gray, 65500, 16000), false},
      {"colour JPEG 8800x8800", PatchSize(colour, 8800, 8800), true},
      {"colour JPEG 18900x18900", PatchSize(colour, 18900, 18900), false},
      {"progressive grey JPEG 15000x15000", PatchSize(progressive, 15000, 15000, 0xC2), false},
      {"progressive grey JPEG 10000x10000", PatchSize(progressive, 10000, 10000, 0xC2), true},
      {"grey-palette BMP 12000x12000", palette_bmp(12000, false), true},
      {"colour-palette BMP 12000x12000", palette_bmp(12000, true), false},
      {"colour-palette BMP 20000x20000", palette_bmp(20000, true), false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string p = dir.Write("image", c.header);
    // The size is the name's last word, e.g. "15000x15000", so each name must end with the
    // dimensions.
    const std::string size = std::string(c.name).substr(std::string(c.name).rfind(' ') + 1);
    const std::string too_big = "formato no soportado: imagen demasiado grande (" + size + ")";
    EXPECT_EQ(CheckImage(p).text(), c.accepted ? "" : too_big) << c.name;
    // A refused header must give the same text from FromImage; accepted headers are not converted,
    // since they carry no pixel data.
    if (!c.accepted) {
      auto out = FromImage(p, TestMeta());
      ASSERT_FALSE(out.has_value()) << c.name;
      EXPECT_EQ(out.error().text(), too_big) << c.name;
    }
  }
}

// A flat grey progressive JPEG of two scans, the DC coefficients and then
// all the AC ones, neither refined later: its AC scan can be repeated
// without libjpeg ever finding the progression wrong, and every copy is a
// handful of bytes (end-of-band runs) that the decoder still applies to
// every block of the image. restart_rows > 0 puts restart markers in the
// scans, one every so many rows of blocks.
std::string TwoScanProgressiveJpeg(uint32_t width, uint32_t height, int restart_rows = 0) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates buf with malloc and grows it as the encoder writes; it is released
  // below with std::free once copied.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // Each entry gives the number of components in the scan, their indices, then Ss, Se, Ah and Al:
  // one DC scan, then one scan of AC coefficients 1 to 63 at full precision, with no refinement
  // scans.
  static const jpeg_scan_info kScript[] = {
      {1, {0, 0, 0, 0}, 0, 0, 0, 0},   // DC
      {1, {0, 0, 0, 0}, 1, 63, 0, 0},  // AC 1..63
  };
  c.scan_info = kScript;
  c.num_scans = 2;
  c.restart_in_rows = restart_rows;
  jpeg_start_compress(&c, TRUE);
  // Every sample is 128, which is why the converted 16x16 image must be 256 bytes of 0x80.
  std::vector<JSAMPLE> row(width, 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// A JPEG of more scans than any encoder writes is refused from its markers
// (CheckImage, which decodes no scan, already refuses it): decoding every
// scan again over a large image would hold the conversion for minutes. One
// scan fewer converts; restart markers and fill bytes are no scans.
TEST(CheckImageAndFromImage, ScansBeyondTheLimitAreRefusedUndecoded) {
  TempDir dir;
  const struct {
    const char* name;
    std::string jpeg;
    std::string_view fill;
  } small[] = {
      {"plain", TwoScanProgressiveJpeg(16, 16), ""},
      {"restart markers and fill bytes", TwoScanProgressiveJpeg(16, 16, 1), "\xFF\xFF"},
  };
  std::vector<std::pair<std::string, std::string>> over;  // name, bytes
  for (const auto& c : small) {
    // The generator must give exactly two scans, DC and AC, before any repeating.
    ASSERT_EQ(Scans(c.jpeg).size(), 2u) << c.name;
    // kMaxJPEGScans - 2 extra copies of scan 1 bring the total to exactly kMaxJPEGScans, which
    // must still convert.
    const std::string at_limit = RepeatScan(c.jpeg, 1, kMaxJPEGScans - 2, c.fill);
    ASSERT_EQ(Scans(at_limit).size(), size_t{kMaxJPEGScans}) << c.name;
    ReadBack r = Convert(dir, "limit.jpg", at_limit);
    EXPECT_EQ(r.U16(DCM_Rows), 16) << c.name;
    EXPECT_EQ(r.Pixels(), std::string(256, '\x80')) << c.name;
    // One more copy goes past the limit by one and must be refused.
    over.emplace_back(c.name, RepeatScan(c.jpeg, 1, kMaxJPEGScans - 1, c.fill));
  }
  // 4096 x 4096 pixels and 3000 scans in some 60 KB: all decoded, seconds.
  over.emplace_back("large", RepeatScan(TwoScanProgressiveJpeg(4096, 4096), 1, 2998));

  // Each over-limit file is refused by both functions, with the counted scans in the text, and as
  // an unsupported format.
  for (const auto& [name, bytes] : over) {
    const size_t scans = Scans(bytes).size();
    ASSERT_GT(scans, size_t{kMaxJPEGScans}) << name;
    const std::string want = "formato no soportado: imagen ilegible: JPEG con " +
                             std::to_string(scans) + " barridos (más de " +
                             std::to_string(kMaxJPEGScans) + ")";
    const std::string p = dir.Write("scans.jpg", bytes);
    EXPECT_EQ(CheckImage(p).text(), want) << name;
    auto out = FromImage(p, TestMeta());
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_EQ(out.error().text(), want) << name;
    EXPECT_TRUE(IsUnsupported(out.error())) << name;
  }
}

// A missing file and the directory itself (Join with "") cannot be read. Both functions must fail
// with an error that is not of the unsupported kind and that names the path.
TEST(CheckImageAndFromImage, AnInputThatCannotBeReadIsNoVerdict) {
  TempDir dir;
  for (const std::string& p : {dir.Join("missing.jpg"), dir.Join("")}) {
    const base::Error check = CheckImage(p);
    auto from = FromImage(p, TestMeta());
    ASSERT_TRUE(check.failed()) << p;
    ASSERT_FALSE(from.has_value()) << p;
    for (const base::Error& e : {check, from.error()}) {
      EXPECT_FALSE(IsUnsupported(e)) << e.text();
      EXPECT_NE(e.text().find(p), std::string::npos) << e.text();
    }
  }
}

// One element as the file holds it.
struct RawElement {
  uint16_t group, element;
  std::string vr;
  size_t at;  // offset of the tag
  std::string value;
};

// Reads n bytes at at as a little-endian number, e.g. the bytes 1A 00 give 26.
uint32_t GetLE(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Walks an Explicit VR Little Endian file from offset 132 to its end.
std::vector<RawElement> Walk(const std::string& b) {
  std::vector<RawElement> out;
  size_t at = 132;
  while (at < b.size()) {
    RawElement e{static_cast<uint16_t>(GetLE(b, at, 2)), static_cast<uint16_t>(GetLE(b, at + 2, 2)),
                 b.substr(at + 4, 2), at, ""};
    size_t len, header;
    if (e.vr == "OB" || e.vr == "OW") {
      EXPECT_EQ(GetLE(b, at + 6, 2), 0u);
      len = GetLE(b, at + 8, 4);
      header = 12;
    } else {
      len = GetLE(b, at + 6, 2);
      header = 8;
    }
    if (at + header + len > b.size()) {
      ADD_FAILURE() << "element past the end at " << at;
      break;
    }
    e.value = b.substr(at + header, len);
    out.push_back(e);
    at += header + len;
  }
  return out;
}

// Checks the raw output bytes without DCMTK parsing them: preamble, magic, the leading meta
// elements byte for byte, tag order, even lengths, padding of chosen values, and Pixel Data as the
// last element.
TEST(FromImage, FileLayoutByteForByte) {
  TempDir dir;
  const struct {
    const char* name;
    std::string image;
    std::string photometric;  // as written, padded
    size_t elements;
  } cases[] = {
      {"colour", Bmp(BmpHeader(1, 1), {BGR({{1, 2, 3}})}), "RGB ", 36},
      {"gray", Bmp(BmpHeader(3, 1), {BGR({{5, 5, 5}, {6, 6, 6}, {7, 7, 7}})}), "MONOCHROME2 ", 35},
  };
  for (const auto& c : cases) {
    const std::string in = dir.Write("img.bmp", c.image);
    auto out = FromImage(in, TestMeta());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const std::string& b = *out;

    EXPECT_EQ(b.substr(0, 128), std::string(128, '\0')) << c.name;
    EXPECT_EQ(b.substr(128, 4), "DICM") << c.name;
    // (0002,0000) is UL with length 4; its value sits at offset 140.
    EXPECT_EQ(b.substr(132, 8), Bytes({2, 0, 0, 0, 'U', 'L', 4, 0})) << c.name;
    // (0002,0001) is OB, with a long-form header of length 2 and the value 00 01.
    EXPECT_EQ(b.substr(144, 14), Bytes({2, 0, 1, 0, 'O', 'B', 0, 0, 2, 0, 0, 0, 0, 1})) << c.name;
    // The 25-character class UID plus one NUL gives the length 26.
    EXPECT_EQ(b.substr(158, 34),
              Bytes({2, 0, 2, 0, 'U', 'I', 26, 0}) + "1.2.840.10008.5.1.4.1.1.7" + std::string(1, '\0'))
        << c.name;
    // kUID's 11 characters plus a NUL give the length 12.
    const std::string sop = Bytes({2, 0, 3, 0, 'U', 'I', 12, 0}) + kUID + std::string(1, '\0');
    EXPECT_EQ(b.substr(192, sop.size()), sop) << c.name;
    // The 19-character transfer syntax UID plus a NUL gives 20.
    EXPECT_EQ(b.substr(192 + sop.size(), 28),
              Bytes({2, 0, 0x10, 0, 'U', 'I', 20, 0}) + "1.2.840.10008.1.2.1" + std::string(1, '\0'))
        << c.name;

    const std::vector<RawElement> all = Walk(b);
    ASSERT_GE(all.size(), 7u);
    std::vector<uint16_t> meta_order;
    size_t meta_end = 0;
    for (const RawElement& e : all) {
      if (e.group == 2) {
        meta_order.push_back(e.element);
        // Where the last group 0002 element ends; among the meta VRs only OB has the 12-byte
        // header.
        meta_end = e.at + (e.vr == "OB" ? 12 : 8) + e.value.size();
      }
    }
    EXPECT_EQ(meta_order, (std::vector<uint16_t>{0x0000, 0x0001, 0x0002, 0x0003, 0x0010, 0x0012, 0x0013}))
        << c.name;
    // The group length counts the bytes from the end of its own element, at 144, to the end of the
    // meta group.
    EXPECT_EQ(GetLE(b, 140, 4), meta_end - 144) << c.name << ": group length";
    EXPECT_EQ(all.size(), c.elements + 4) << c.name;  // with (0002,0000), (0002,0001), (0002,0012), (0002,0013)

    // Tags must rise strictly through the whole file, so the hand-appended Pixel Data comes after
    // every element that DCMTK wrote.
    uint32_t last = 0;
    for (const RawElement& e : all) {
      const uint32_t tag = uint32_t{e.group} << 16 | e.element;
      EXPECT_GT(tag, last) << c.name << " order at " << e.at;
      last = tag;
      EXPECT_EQ(e.value.size() % 2, 0u) << c.name << " odd length at " << e.at;
      // Odd-length UI values are padded with a NUL, never a space.
      if (e.vr == "UI" && !e.value.empty() && e.value.back() != '\0') {
        EXPECT_NE(e.value.back(), ' ') << c.name << ": UI padded with a blank at " << e.at;
      }
    }
    auto find = [&](uint16_t g, uint16_t el) -> const RawElement* {
      for (const RawElement& e : all) {
        if (e.group == g && e.element == el) return &e;
      }
      return nullptr;
    };
    // Text VRs are padded with a space to even length ("WSD ", "7 "), UIDs with a NUL, and "ISO_IR
    // 100" is already even; US values are two little-endian bytes.
    const struct {
      uint16_t g, e;
      const char* vr;
      std::string value;
    } values[] = {
        {0x0008, 0x0064, "CS", "WSD "},
        {0x0028, 0x0004, "CS", c.photometric},
        {0x0020, 0x0013, "IS", "7 "},
        {0x0020, 0x0011, "IS", "1 "},
        {0x0008, 0x0005, "CS", "ISO_IR 100"},
        {0x0008, 0x0018, "UI", kUID + std::string(1, '\0')},
        {0x0020, 0x000D, "UI", "1.2.3.4" + std::string(1, '\0')},
        {0x0008, 0x0050, "SH", ""},
        {0x0008, 0x0070, "LO", ""},
        {0x0010, 0x0010, "PN", ""},
        {0x0028, 0x0100, "US", Bytes({8, 0})},
        {0x0028, 0x0102, "US", Bytes({7, 0})},
    };
    for (const auto& v : values) {
      const RawElement* e = find(v.g, v.e);
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->vr, v.vr) << c.name;
      EXPECT_EQ(e->value, v.value) << c.name;
    }
    const RawElement& pixels = all.back();
    EXPECT_EQ(pixels.group, 0x7FE0);
    EXPECT_EQ(pixels.element, 0x0010);
    EXPECT_EQ(pixels.vr, "OW");
    EXPECT_EQ(pixels.value.size(), 4u) << c.name;  // 3 samples and one 00
    EXPECT_EQ(pixels.value.back(), '\0') << c.name;
  }
}

// pix holds each 16-bit sample with its upper byte first, so the samples 0x1234 and 0xABCD become
// 0x12 and 0xAB: one 8-bit sample per pixel, with no padding since 2 is even.
TEST(ExtractPixels, SixteenBitGrayKeepsItsUpperByte) {
  Image img;
  img.model = Model::kGray16;
  img.width = 2;
  img.height = 1;
  img.pix = AllocPixels(4);
  const uint8_t samples[] = {0x12, 0x34, 0xAB, 0xCD};
  std::copy(std::begin(samples), std::end(samples), img.pix.get());
  const Pixels layout = PixelLayout(img);
  ASSERT_EQ(layout.photometric, "MONOCHROME2");
  ASSERT_EQ(layout.size, 2u);
  uint8_t out[2] = {};
  extractPixels(img, layout, out);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0xAB);
}

}  // namespace
}  // namespace vestrano::dicomimg
