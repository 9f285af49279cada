// Small fixtures for the dicomimg tests: a temporary folder, DICOM bytes built
// element by element, BMP bytes built field by field and JPEGs made with
// libjpeg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <array>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>  // after <cstdio>

namespace vestrano::dicomimg::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("dicomimg-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::string p = Path(name);
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutLE16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void PutLE32(std::string& s, uint32_t v) {
  PutLE16(s, v & 0xFFFF);
  PutLE16(s, v >> 16);
}
inline std::string LE16(uint32_t v) { std::string s; PutLE16(s, v); return s; }
inline std::string LE32(uint32_t v) { std::string s; PutLE32(s, v); return s; }

// One Explicit VR Little Endian element; the value is written as given.
inline std::string El(uint16_t group, uint16_t element, std::string_view vr, std::string_view value) {
  std::string s;
  PutLE16(s, group);
  PutLE16(s, element);
  s += vr;
  const bool long_form = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT";
  if (long_form) {
    PutLE16(s, 0);
    PutLE32(s, static_cast<uint32_t>(value.size()));
  } else {
    PutLE16(s, static_cast<uint32_t>(value.size()));
  }
  s += value;
  return s;
}
// A UI element padded to even length with a NUL.
inline std::string UI(uint16_t group, uint16_t element, std::string value) {
  if (value.size() % 2) value += '\0';
  return El(group, element, "UI", value);
}
// A text element padded to even length with a blank.
inline std::string Text(uint16_t group, uint16_t element, std::string_view vr, std::string value) {
  if (value.size() % 2) value += ' ';
  return El(group, element, vr, value);
}

constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";

// Preamble, "DICM", the meta group (its group length first unless told not
// to) and the data set bytes.
inline std::string Part10(const std::string& meta_elements, const std::string& dataset,
                          bool group_length = true) {
  std::string s(128, '\0');
  s += "DICM";
  if (group_length) s += El(0x0002, 0x0000, "UL", LE32(static_cast<uint32_t>(meta_elements.size())));
  s += meta_elements;
  s += dataset;
  return s;
}

// A complete Explicit VR Little Endian Secondary Capture file with the given
// UIDs; empty ones are left out.
struct DicomFields {
  std::string media_class = kSecondaryCapture;
  std::string media_instance = "1.2.3.4.5";
  std::string transfer_syntax = kExplicitLE;
  std::string charset;  // (0008,0005) raw value; not written when empty and !charset_present
  bool charset_present = false;
  std::string sop_class = kSecondaryCapture;
  std::string sop_instance = "1.2.3.4.5";
  std::string study = "1.2.3.4";
};
inline std::string DicomBytes(const DicomFields& f) {
  std::string meta = El(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  if (!f.media_class.empty()) meta += UI(0x0002, 0x0002, f.media_class);
  if (!f.media_instance.empty()) meta += UI(0x0002, 0x0003, f.media_instance);
  if (!f.transfer_syntax.empty()) meta += UI(0x0002, 0x0010, f.transfer_syntax);
  std::string ds;
  if (f.charset_present || !f.charset.empty()) ds += Text(0x0008, 0x0005, "CS", f.charset);
  if (!f.sop_class.empty()) ds += UI(0x0008, 0x0016, f.sop_class);
  if (!f.sop_instance.empty()) ds += UI(0x0008, 0x0018, f.sop_instance);
  ds += Text(0x0010, 0x0010, "PN", "Doe^John");
  if (!f.study.empty()) ds += UI(0x0020, 0x000D, f.study);
  ds += El(0x7FE0, 0x0010, "OW", std::string(16, '\x7F'));
  return Part10(meta, ds);
}

// ---- BMP ----

// A BMP file: stored_rows are the pixel rows in file order, unpadded.
struct BmpSpec {
  int32_t width = 1;
  int32_t height = 1;  // negative: rows stored top-down
  uint16_t bpp = 24;
  uint32_t info_len = 40;
  uint32_t compression = 0;
  uint16_t planes = 1;
  std::string palette;  // B, G, R, reserved per entry, before the pixels
  uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};  // R, G, B, A
  int32_t offset_delta = 0;  // added to the pixel data offset
};
inline std::string Bmp(const BmpSpec& s, const std::vector<std::string>& stored_rows) {
  std::string info;
  PutLE32(info, s.info_len);
  PutLE32(info, static_cast<uint32_t>(s.width));
  PutLE32(info, static_cast<uint32_t>(s.height));
  PutLE16(info, s.planes);
  PutLE16(info, s.bpp);
  PutLE32(info, s.compression);
  PutLE32(info, 0);  // image size
  PutLE32(info, 2835);
  PutLE32(info, 2835);
  PutLE32(info, 0);  // colours used
  PutLE32(info, 0);  // important colours
  if (s.info_len > 40) {
    for (uint32_t m : s.masks) PutLE32(info, m);
  }
  info.resize(s.info_len, '\0');
  std::string pixels;
  for (const std::string& row : stored_rows) {
    pixels += row;
    pixels.append((4 - row.size() % 4) % 4, '\0');
  }
  const uint32_t offset = static_cast<uint32_t>(14 + info.size() + s.palette.size() + s.offset_delta);
  std::string f = "BM";
  PutLE32(f, static_cast<uint32_t>(offset + pixels.size()));
  PutLE32(f, 0);
  PutLE32(f, offset);
  return f + info + s.palette + pixels;
}

// 256 palette entries; entry i is given by colour(i) as {R, G, B}.
template <typename F>
std::string Palette(F colour, int entries = 256) {
  std::string p;
  for (int i = 0; i < entries; ++i) {
    const std::array<uint8_t, 3> c = colour(i);
    p += static_cast<char>(c[2]);
    p += static_cast<char>(c[1]);
    p += static_cast<char>(c[0]);
    p += '\0';
  }
  return p;
}

inline std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// ---- JPEG ----

struct JpegOptions {
  bool progressive = false;
  bool arithmetic = false;
  int quality = 95;
};
// pixels: width * height * components samples (gray, RGB or CMYK).
inline std::string Jpeg(uint32_t width, uint32_t height, int components,
                        const std::vector<uint8_t>& pixels, JpegOptions o = {}) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.arithmetic) c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(pixels.data() + size_t{c.next_scanline} * width * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// width * height pixels of components samples, each sample given by f(x, y, component).
template <typename F>
std::vector<uint8_t> Fill(uint32_t width, uint32_t height, int components, F f) {
  std::vector<uint8_t> v;
  v.reserve(size_t{width} * height * components);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) v.push_back(static_cast<uint8_t>(f(x, y, c)));
  return v;
}

// The offset of the first marker FF <marker> after SOI, or npos.
inline size_t FindMarker(const std::string& jpeg, uint8_t marker) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == marker) return i;
  }
  return std::string::npos;
}

}  // namespace vestrano::dicomimg::testing
