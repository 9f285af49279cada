// Small fixtures for the dicomimg tests: a temporary folder, DICOM bytes built
// element by element, BMP bytes built field by field and JPEGs made with
// libjpeg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace vestrano::dicomimg::testing
