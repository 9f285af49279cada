// Small fixtures for the dicomimg tests: DICOM bytes built element by element
// and BMP palettes, beside the shared test support (temporary folders, BMP
// files built field by field, JPEGs made with libjpeg).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.h"

namespace vestrano::dicomimg::testing {

using testsupport::Bmp;
using testsupport::BmpSpec;
using testsupport::Fill;
using testsupport::Jpeg;
using testsupport::JpegOptions;
using testsupport::kExplicitLE;
using testsupport::kSecondaryCapture;
using testsupport::LE16;
using testsupport::LE32;
using testsupport::PutLE16;
using testsupport::PutLE32;
using testsupport::ReadAll;
using testsupport::TempDir;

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

// The offset of the first marker FF <marker> after SOI, or npos.
inline size_t FindMarker(const std::string& jpeg, uint8_t marker) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == marker) return i;
  }
  return std::string::npos;
}

// Where one scan of a JPEG lies: from its SOS marker to the marker that ends
// its entropy-coded data.
struct ScanSpan {
  size_t begin = 0;
  size_t end = 0;
};
// The scans of a well-formed JPEG, in file order: fill bytes before a
// marker passed over, marker segments skipped by their length, entropy-coded
// data up to the first marker that is neither a stuffed FF 00 nor a restart
// marker.
inline std::vector<ScanSpan> Scans(const std::string& jpeg) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  std::vector<ScanSpan> out;
  size_t i = 2;
  while (i + 3 < jpeg.size() && byte(i) == 0xFF) {
    if (byte(i + 1) == 0xFF) {
      ++i;
      continue;
    }
    if (byte(i + 1) == 0xD9) break;
    const size_t next = i + 2 + (size_t{byte(i + 2)} << 8 | byte(i + 3));
    if (byte(i + 1) != 0xDA) {
      i = next;
      continue;
    }
    size_t j = next;
    while (j + 1 < jpeg.size() &&
           !(byte(j) == 0xFF && byte(j + 1) != 0 && (byte(j + 1) < 0xD0 || byte(j + 1) > 0xD7))) {
      ++j;
    }
    out.push_back({i, j});
    i = j;
  }
  return out;
}

// jpeg with its scan number k (from 0) followed by `times` copies of
// itself, each after `fill` (FF fill bytes, which may precede any marker).
inline std::string RepeatScan(const std::string& jpeg, size_t k, int times,
                              std::string_view fill = "") {
  const ScanSpan s = Scans(jpeg).at(k);
  std::string out = jpeg.substr(0, s.end);
  for (int i = 0; i < times; ++i) {
    out += fill;
    out += jpeg.substr(s.begin, s.end - s.begin);
  }
  return out + jpeg.substr(s.end);
}

}  // namespace vestrano::dicomimg::testing
