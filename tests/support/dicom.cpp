/*
 * Builds DICOM inputs for the tests. WriteDICOM saves a well-formed file through DCMTK.
 * HiddenNesting assembles raw bytes by hand, with deep sequence nesting placed behind something a
 * parser has to step over: a delimiter, an oversized item inside a value, or an unusual meta
 * encoding. CanonicalFile and CanonicalBytes parse a file or bare dataset bytes with DCMTK and
 * save them again as explicit little endian, so two inputs can be compared as strings. On failure
 * they return text naming the failed step instead of throwing.
 */
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcistrmb.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "tests/support/support.h"

namespace vestrano::testsupport {

void WriteDICOM(const std::string& path, const std::string& sop_class, const std::string& sop_instance,
                size_t pixel_bytes) {
  DcmFileFormat ff;
  DcmDataset* ds = ff.getDataset();
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  ds->putAndInsertString(DCM_SOPClassUID, sop_class.c_str());
  ds->putAndInsertString(DCM_SOPInstanceUID, sop_instance.c_str());
  ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
  ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.2");
  ds->putAndInsertString(DCM_PatientName, "Mu\xF1oz^Jos\xE9");  // Latin-1 bytes, never re-encoded
  ds->putAndInsertString(DCM_Modality, "OT");
  // Finds the smallest square side whose 16-bit pixels reach pixel_bytes. For 1000 bytes, 22 gives
  // 968 and 23 gives 1058, so side is 23. With pixel_bytes 0 the side stays 1.
  size_t side = 1;
  while (side * side * 2 < pixel_bytes) ++side;
  ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(side));
  ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(side));
  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  ds->putAndInsertUint16(DCM_BitsAllocated, 16);
  ds->putAndInsertUint16(DCM_BitsStored, 16);
  ds->putAndInsertUint16(DCM_HighBit, 15);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint16> pixels(side * side);
  // Each pixel is its index times a fixed odd constant, shifted right by 7 and cut to 16 bits, so
  // neighbouring values differ.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 2654435761u >> 7);
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  OFCondition c = ff.saveFile(path.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) throw std::runtime_error(std::string("saveFile: ") + c.text());
}

namespace {

// Bytes of one encoding.
struct Enc {
  // The defaults mean explicit VR, little endian.
  bool implicit_vr = false;
  bool big_endian = false;
};

std::string U16(Enc e, uint16_t v) {
  std::string s(2, '\0');
  // Big endian puts the high byte first, so 0x0102 becomes 01 02, and little endian gives 02 01.
  s[e.big_endian ? 0 : 1] = static_cast<char>(v >> 8);
  s[e.big_endian ? 1 : 0] = static_cast<char>(v & 0xFF);
  return s;
}
std::string U32(Enc e, uint32_t v) {
  const std::string hi = U16(e, static_cast<uint16_t>(v >> 16));
  const std::string lo = U16(e, static_cast<uint16_t>(v & 0xFFFF));
  // A 32-bit value is two 16-bit halves, high half first only for big endian.
  return e.big_endian ? hi + lo : lo + hi;
}
// One element with a value of up to 64 KB (the short length form when explicit).
std::string Element(Enc e, uint16_t group, uint16_t element, const char* vr, std::string value) {
  std::string s = U16(e, group) + U16(e, element);
  // Implicit VR writes no VR, just the tag and a 4-byte length.
  if (e.implicit_vr) return s + U32(e, static_cast<uint32_t>(value.size())) + value;
  const std::string_view v(vr);
  // OB, UN and SQ use the long explicit form: the VR, two zero bytes, then a 32-bit length. Other
  // VRs get a 16-bit length, which limits their value to 65535 bytes.
  if (v == "OB" || v == "UN" || v == "SQ") return s + v.data() + U16(e, 0) + U32(e, static_cast<uint32_t>(value.size())) + value;
  return s + vr + U16(e, static_cast<uint16_t>(value.size())) + value;
}
std::string UID(Enc e, uint16_t group, uint16_t element, std::string value) {
  // DICOM values have even length, so an odd UID gets a trailing NUL.
  if (value.size() % 2 != 0) value += '\0';
  return Element(e, group, element, "UI", value);
}
std::string SequenceHeader(Enc e, uint32_t length) {
  std::string s = U16(e, 0x0008) + U16(e, 0x1140);  // Referenced Image Sequence
  // Always uses the Referenced Image Sequence tag. kUndefined as length makes the sequence end
  // only at a delimiter.
  return e.implicit_vr ? s + U32(e, length) : s + "SQ" + U16(e, 0) + U32(e, length);
}
std::string Marker(Enc e, uint16_t element, uint32_t length) {
  // Item, item delimiter and sequence delimiter tags are in group FFFE and carry a 32-bit length
  // with no VR in every encoding.
  return U16(e, 0xFFFE) + U16(e, element) + U32(e, length);
}
constexpr uint32_t kUndefined = 0xFFFFFFFF;

// levels sequences of undefined length, one item each, one inside the other.
std::string Deep(Enc e, int levels) {
  // All opens come before all closes, so the items nest. In explicit little endian one open is 12
  // + 8 = 20 bytes and one close is 16, so 3 levels take 108 bytes.
  const std::string open = SequenceHeader(e, kUndefined) + Marker(e, 0xE000, kUndefined);
  const std::string close = Marker(e, 0xE00D, 0) + Marker(e, 0xE0DD, 0);
  std::string s;
  s.reserve((open.size() + close.size()) * static_cast<size_t>(levels));
  for (int i = 0; i < levels; ++i) s += open;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// The file has a 128-byte zero preamble, then "DICM", the meta group in meta_enc, and then the
// dataset in e. Study Instance UID comes after inside, so it is read only by a parser that gets
// past the hidden part.
std::string File(Enc meta_enc, Enc e, const std::string& syntax, const std::string& inside) {
  // The meta group holds the version bytes 00 01, the media SOP class and instance, and the
  // transfer syntax that tells a reader how the dataset is encoded.
  const std::string meta = Element(meta_enc, 0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
                           UID(meta_enc, 0x0002, 0x0002, kSecondaryCapture) +
                           UID(meta_enc, 0x0002, 0x0003, "1.2.3.4.5") + UID(meta_enc, 0x0002, 0x0010, syntax);
  std::string s(128, '\0');
  s += "DICM";
  // The group length counts only the meta elements after it.
  s += Element(meta_enc, 0x0002, 0x0000, "UL", U32(meta_enc, static_cast<uint32_t>(meta.size())));
  s += meta;
  s += UID(e, 0x0008, 0x0016, kSecondaryCapture) + UID(e, 0x0008, 0x0018, "1.2.3.4.5");
  s += inside;
  s += UID(e, 0x0020, 0x000D, "1.2.3.4");
  return s;
}

// The dataset is saved to a temporary file and read back, because saveFile writes to a path. That
// folder is removed on return.
std::string Canonical(DcmDataset& ds) {
  TempDir t;
  std::string p = t.Join("c.dcm");
  OFCondition c = ds.saveFile(p.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) return std::string("canonical: ") + c.text();
  return ReadAll(p);
}

}  // namespace

std::string HiddenNesting(Hidden how, int levels) {
  const Enc le;
  const Enc implicit{true, false};
  const Enc be{false, true};
  auto behind_delimiter = [&](Enc e, const std::string& syntax) {
    const std::string deep = Deep(e, levels);
    // The first sequence declares a length covering an 8-byte sequence delimiter plus all of deep.
    // So the nesting lies inside that length, but after a delimiter that ends the sequence.
    const std::string first = SequenceHeader(e, static_cast<uint32_t>(8 + deep.size())) + Marker(e, 0xE0DD, 0);
    return File(le, e, syntax, first + deep);
  };
  auto behind_value = [&](bool un) {
    // Uses explicit VR with a UN value when un is set, and implicit VR otherwise.
    const Enc e = un ? le : implicit;
    // An item header claiming more than the file, then what no walk can parse.
    const std::string value = Marker(e, 0xE000, 0xFFFFFFF0) + Marker(e, 0x1234, 0);
    // The private creator at (0009,0010) reserves block 10 of group 0009, which makes (0009,1010)
    // a private element of that creator.
    std::string values = Element(e, 0x0009, 0x0010, "LO", "ACME");
    values += Element(e, 0x0009, 0x1010, "UN", value);
    return File(le, e, un ? kExplicitLE : kImplicitLE, values + Deep(e, levels));
  };
  switch (how) {
    case Hidden::kSequenceDelimiter:
      return behind_delimiter(le, kExplicitLE);
    case Hidden::kSequenceDelimiterImplicit:
      return behind_delimiter(implicit, kImplicitLE);
    case Hidden::kSequenceDelimiterBigEndian:
      return behind_delimiter(be, kExplicitBE);
    case Hidden::kItemDelimiter: {
      // The first item has a defined length covering its own item delimiter plus the whole next
      // item. So the deep nesting lies inside the first item's length, but after the delimiter
      // that closes it.
      const std::string next = Marker(le, 0xE000, kUndefined) + Deep(le, levels) + Marker(le, 0xE00D, 0);
      const std::string first = Marker(le, 0xE000, static_cast<uint32_t>(8 + next.size())) + Marker(le, 0xE00D, 0);
      return File(le, le, kExplicitLE, SequenceHeader(le, kUndefined) + first + next + Marker(le, 0xE0DD, 0));
    }
    case Hidden::kOverlongItemUN:
      return behind_value(true);
    case Hidden::kOverlongItemImplicit:
      return behind_value(false);
    case Hidden::kImplicitMeta:
      // Here and below only the meta group changes encoding, to implicit VR or big endian, while
      // the dataset stays explicit little endian.
      return File(implicit, le, kExplicitLE, Deep(le, levels));
    case Hidden::kBigEndianMeta:
      return File(be, le, kExplicitLE, Deep(le, levels));
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::string CanonicalFile(const std::string& path) {
  DcmFileFormat ff;
  OFCondition c = ff.loadFile(path.c_str());
  if (c.bad()) return std::string("load: ") + c.text();
  return Canonical(*ff.getDataset());
}

std::string CanonicalBytes(const std::string& bytes, const std::string& transfer_syntax) {
  DcmDataset ds;
  DcmInputBufferStream in;
  // The bytes are a bare dataset with no preamble or meta group, so transfer_syntax alone decides
  // how they are decoded.
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  // setEos marks the buffer as all the input there is, so the read does not wait for more.
  in.setEos();
  ds.transferInit();
  OFCondition c = ds.read(in, DcmXfer(transfer_syntax.c_str()).getXfer());
  ds.transferEnd();
  if (c.bad()) return std::string("read: ") + c.text();
  return Canonical(ds);
}

}  // namespace vestrano::testsupport
