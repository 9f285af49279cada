#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"

#include <gtest/gtest.h>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/fixtures_test.h"

namespace vestrano::dicomimg {
namespace {

using namespace testing;  // NOLINT

constexpr const char* kIllegible = "formato no soportado: DICOM ilegible: ";
constexpr const char* kMissing =
    "formato no soportado: le faltan StudyInstanceUID, SOPInstanceUID o SOPClassUID";

TEST(IsDICOM, LooksAtTheFourBytesAfterThePreambleOnly) {
  TempDir dir;
  const std::string marked = std::string(128, '\xAB') + "DICM";
  const struct {
    const char* name;
    std::string bytes;
    bool want;
  } cases[] = {
      {"just the marker", marked, true},
      {"marker then anything", marked + "no more DICOM", true},
      {"131 bytes", marked.substr(0, 131), false},
      {"empty", "", false},
      {"marker at 0", "DICM" + std::string(200, '\0'), false},
      {"marker at 129", std::string(129, '\0') + "DICM", false},
      {"lower case", std::string(128, '\0') + "dicm", false},
  };
  for (const auto& c : cases) {
    const std::string p = dir.Write("f", c.bytes);
    EXPECT_EQ(IsDICOM(p), c.want) << c.name;
    auto probe = ProbeDICOM(p);
    ASSERT_TRUE(probe.has_value()) << c.name;
    EXPECT_EQ(*probe, c.want) << c.name;
  }
}

TEST(IsDICOM, ReadFailuresAreFalseButProbeReportsThemUnprefixed) {
  TempDir dir;
  for (const std::string& p : {dir.Join("missing.dcm"), dir.Join("")}) {
    EXPECT_FALSE(IsDICOM(p)) << p;
    auto probe = ProbeDICOM(p);
    ASSERT_FALSE(probe.has_value()) << p;
    EXPECT_FALSE(IsUnsupported(probe.error())) << probe.error().text();
    EXPECT_NE(probe.error().text().find(p), std::string::npos) << probe.error().text();
  }
}

TEST(Unsupported, PrefixTest) {
  EXPECT_EQ(ErrUnsupported.text(), "formato no soportado");
  EXPECT_EQ(Unsupportedf("no es DICOM ni JPG/BMP").text(), "formato no soportado: no es DICOM ni JPG/BMP");
  EXPECT_TRUE(IsUnsupported(ErrUnsupported));
  EXPECT_TRUE(IsUnsupported(Unsupportedf("x %d", 3)));
  EXPECT_FALSE(IsUnsupported(base::Error("open x: formato no soportado")));
  EXPECT_FALSE(IsUnsupported(base::Error("formato no soportadoX")));
  EXPECT_FALSE(IsUnsupported(base::Error()));
}

std::string SaveWithDCMTK(const TempDir& dir, const std::string& name, E_TransferSyntax xfer,
                          bool with_study = true) {
  DcmFileFormat ff;
  DcmDataset* ds = ff.getDataset();
  ds->putAndInsertString(DCM_SOPClassUID, kSecondaryCapture);
  ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
  if (with_study) ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4");
  ds->putAndInsertString(DCM_PatientName, "Doe^John");
  ds->putAndInsertString(DCM_ImageComments, std::string(10000, 'x').c_str());
  const std::string p = dir.Join(name);
  OFCondition c = ff.saveFile(p.c_str(), xfer);
  EXPECT_TRUE(c.good()) << c.text();
  return p;
}

TEST(Inspect, ReadsTheUncompressedSyntaxes) {
  TempDir dir;
  DicomFields padded;
  padded.study = std::string("1.2.3.4\0 ", 9);  // NUL and blank padding in any mix
  padded.charset = "ISO_IR 100";
  const struct {
    const char* name;
    std::string path;
    const char* syntax;
  } cases[] = {
      {"explicit LE by hand", dir.Write("a.dcm", DicomBytes(padded)), kExplicitLE},
      {"implicit LE", SaveWithDCMTK(dir, "i.dcm", EXS_LittleEndianImplicit), "1.2.840.10008.1.2"},
      {"explicit LE", SaveWithDCMTK(dir, "e.dcm", EXS_LittleEndianExplicit), kExplicitLE},
      {"explicit BE", SaveWithDCMTK(dir, "b.dcm", EXS_BigEndianExplicit), "1.2.840.10008.1.2.2"},
  };
  for (const auto& c : cases) {
    auto info = Inspect(c.path);
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().text();
    EXPECT_EQ(info->StudyUID, "1.2.3.4") << c.name;
    EXPECT_EQ(info->SOPUID, "1.2.3.4.5") << c.name;
    EXPECT_EQ(info->SOPClassUID, kSecondaryCapture) << c.name;
    EXPECT_EQ(info->TransferSyntax, c.syntax) << c.name;
  }
}

TEST(Inspect, CompressedSyntaxesAreRefusedAfterTheCompletenessTest) {
  TempDir dir;
  const struct {
    const char* name;
    std::string path;
    std::string want;
  } cases[] = {
      {"deflated", SaveWithDCMTK(dir, "d.dcm", EXS_DeflatedLittleEndianExplicit),
       "formato no soportado: DICOM comprimido (1.2.840.10008.1.2.1.99) aún no se envía"},
      {"JPEG baseline", SaveWithDCMTK(dir, "j.dcm", EXS_JPEGProcess1),
       "formato no soportado: DICOM comprimido (1.2.840.10008.1.2.4.50) aún no se envía"},
      {"RLE", SaveWithDCMTK(dir, "r.dcm", EXS_RLELossless),
       "formato no soportado: DICOM comprimido (1.2.840.10008.1.2.5) aún no se envía"},
      {"JPEG baseline without study", SaveWithDCMTK(dir, "js.dcm", EXS_JPEGProcess1, false),
       kMissing},
      // A deflated data set is refused without being inflated, before its UIDs.
      {"deflated without study",
       SaveWithDCMTK(dir, "ds.dcm", EXS_DeflatedLittleEndianExplicit, false),
       "formato no soportado: DICOM comprimido (1.2.840.10008.1.2.1.99) aún no se envía"},
  };
  for (const auto& c : cases) {
    auto info = Inspect(c.path);
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error().text(), c.want) << c.name;
  }
}

TEST(Inspect, Refusals) {
  TempDir dir;
  auto with = [](auto change) {
    DicomFields f;
    change(f);
    return DicomBytes(f);
  };
  const std::string good = DicomBytes({});
  // The meta group without its group length.
  const std::string no_group_length =
      Part10(El(0x0002, 0x0001, "OB", std::string("\0\1", 2)) + UI(0x0002, 0x0002, kSecondaryCapture) +
                 UI(0x0002, 0x0003, "1.2.3.4.5") + UI(0x0002, 0x0010, kExplicitLE),
             UI(0x0008, 0x0018, "1.2.3.4.5") + UI(0x0020, 0x000D, "1.2.3.4"), false);

  const struct {
    const char* name;
    std::string bytes;
    std::string want;  // a whole message, or a prefix ending in ": "
  } cases[] = {
      {"marker only", std::string(128, '\0') + "DICM", kIllegible},
      {"no marker", good.substr(132), std::string(kIllegible) + "falta \"DICM\" en la posición 128"},
      {"no group length", no_group_length,
       std::string(kIllegible) + "el grupo de cabecera no empieza por (0002,0000)"},
      {"no transfer syntax", with([](DicomFields& f) { f.transfer_syntax = ""; }),
       std::string(kIllegible) + "falta TransferSyntaxUID (0002,0010)"},
      {"empty transfer syntax", with([](DicomFields& f) { f.transfer_syntax = std::string(2, ' '); }),
       std::string(kIllegible) + "TransferSyntaxUID (0002,0010) vacío"},
      {"unregistered transfer syntax", with([](DicomFields& f) { f.transfer_syntax = "1.2.3.4.5.6"; }),
       std::string(kIllegible) + "TransferSyntaxUID desconocido \"1.2.3.4.5.6\""},
      {"unknown character set", with([](DicomFields& f) { f.charset = "ISO_IR 999"; }),
       std::string(kIllegible) + "juego de caracteres desconocido \"ISO_IR 999\""},
      {"character set in lower case", with([](DicomFields& f) { f.charset = "iso_ir 100"; }),
       std::string(kIllegible) + "juego de caracteres desconocido \"iso_ir 100\""},
      {"empty first value before a non-extension",
       with([](DicomFields& f) { f.charset = "\\ISO_IR 100"; }),
       std::string(kIllegible) + "juego de caracteres desconocido \"\""},
      {"truncated in the pixel data", good.substr(0, good.size() - 6), kIllegible},
      {"truncated in a header", good.substr(0, good.size() - 20), kIllegible},
      {"no study", with([](DicomFields& f) { f.study = ""; }), kMissing},
      {"no instance", with([](DicomFields& f) { f.sop_instance = ""; f.media_instance = ""; }),
       kMissing},
      {"class only in the data set", with([](DicomFields& f) { f.media_class = ""; }), kMissing},
      {"study with two values", with([](DicomFields& f) { f.study = "1.2.3\\1.2.4"; }), kMissing},
      {"meta instance missing", with([](DicomFields& f) { f.media_instance = ""; }),
       "formato no soportado: MediaStorageSOPInstanceUID \"\" distinto de SOPInstanceUID "
       "\"1.2.3.4.5\""},
      {"meta instance differs", with([](DicomFields& f) { f.media_instance = "1.2.3.4.6"; }),
       "formato no soportado: MediaStorageSOPInstanceUID \"1.2.3.4.6\" distinto de "
       "SOPInstanceUID \"1.2.3.4.5\""},
      {"class differs", with([](DicomFields& f) { f.sop_class = "1.2.840.10008.5.1.4.1.1.2"; }),
       "formato no soportado: MediaStorageSOPClassUID \"1.2.840.10008.5.1.4.1.1.7\" distinto de "
       "SOPClassUID \"1.2.840.10008.5.1.4.1.1.2\""},
  };
  for (const auto& c : cases) {
    auto info = Inspect(dir.Write("f.dcm", c.bytes));
    ASSERT_FALSE(info.has_value()) << c.name;
    const std::string& text = info.error().text();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

TEST(Inspect, AcceptsEveryDefinedCharacterSet) {
  TempDir dir;
  const std::string accepted[] = {
      "ISO_IR 100", "ISO_IR 192", "ISO_IR 13", "GB18030", "GBK", "ISO_IR 203",
      "ISO 2022 IR 58", "ISO 2022 IR 203", "\\ISO 2022 IR 87", "\\ISO 2022 IR 149",
      "ISO 2022 IR 6\\ISO 2022 IR 87\\ISO 2022 IR 159", "ISO 2022 IR 100",
  };
  for (const std::string& cs : accepted) {
    DicomFields f;
    f.charset = cs;
    auto info = Inspect(dir.Write("f.dcm", DicomBytes(f)));
    EXPECT_TRUE(info.has_value()) << cs << ": " << info.error().text();
  }
  DicomFields empty;
  empty.charset_present = true;  // present with no value: the default repertoire
  EXPECT_TRUE(Inspect(dir.Write("f.dcm", DicomBytes(empty))).has_value());
}

// One element in Implicit VR Little Endian.
std::string Implicit(uint16_t group, uint16_t element, std::string_view value) {
  return LE16(group) + LE16(element) + LE32(static_cast<uint32_t>(value.size())) + std::string(value);
}

// depth sequences inside one another, one item each, around one UI element.
// vr empty: Implicit VR; "UN" (explicit, undefined length): its content in
// Implicit VR, as read for an unknown VR.
std::string Nested(int depth, uint16_t group, uint16_t element, const std::string& vr, bool defined) {
  constexpr uint32_t kUndefined = 0xFFFFFFFF;
  const bool implicit = vr.empty() || vr == "UN";
  std::string inner = implicit ? Implicit(0x0008, 0x1155, "1.2.3.4.6") : UI(0x0008, 0x1155, "1.2.3.4.6");
  auto wrap = [&](const std::string& content, bool explicit_header) {
    const uint32_t item_len = defined ? static_cast<uint32_t>(content.size()) : kUndefined;
    std::string item = LE16(0xFFFE) + LE16(0xE000) + LE32(item_len) + content;
    if (!defined) item += LE16(0xFFFE) + LE16(0xE00D) + LE32(0);
    const uint32_t seq_len = defined ? static_cast<uint32_t>(item.size()) : kUndefined;
    std::string seq = LE16(group) + LE16(element);
    seq += explicit_header ? vr + LE16(0) + LE32(seq_len) : LE32(seq_len);
    seq += item;
    if (!defined) seq += LE16(0xFFFE) + LE16(0xE0DD) + LE32(0);
    return seq;
  };
  for (int i = 1; i < depth; ++i) inner = wrap(inner, !implicit);
  return wrap(inner, !vr.empty());
}

std::string NestedFile(const std::string& nested, const std::string& syntax, bool in_meta = false) {
  const bool implicit = syntax == "1.2.840.10008.1.2";
  auto ui = [&](uint16_t g, uint16_t e, std::string v) {
    if (v.size() % 2) v += '\0';
    return implicit ? Implicit(g, e, v) : UI(g, e, v);
  };
  std::string meta = UI(0x0002, 0x0002, kSecondaryCapture) + UI(0x0002, 0x0003, "1.2.3.4.5") +
                     UI(0x0002, 0x0010, syntax);
  std::string ds = ui(0x0008, 0x0016, kSecondaryCapture) + ui(0x0008, 0x0018, "1.2.3.4.5");
  (in_meta ? meta : ds) += nested;
  ds += ui(0x0020, 0x000D, "1.2.3.4");
  return Part10(meta, ds);
}

// The toolkit reads nested sequences recursively: a small crafted file must be
// refused before it can exhaust the stack, while ordinary nesting reads.
TEST(Inspect, DeeplyNestedSequencesAreRefusedBeforeReading) {
  TempDir dir;
  const std::string kTooDeep =
      "formato no soportado: DICOM ilegible: secuencias anidadas a más de 128 niveles";
  const std::string kImplicitLE = "1.2.840.10008.1.2";
  // 100000 levels that never close: about 2 MB.
  std::string open;
  for (int i = 0; i < 100000; ++i) {
    open += LE16(0x0008) + LE16(0x1140) + "SQ" + LE16(0) + LE32(0xFFFFFFFF);
    open += LE16(0xFFFE) + LE16(0xE000) + LE32(0xFFFFFFFF);
  }
  // Each sequence's length runs past the file's end, each item's past its
  // sequence's end (by the sequence header's 12 bytes).
  std::string overrun;
  for (uint32_t i = 0, length = 0x7FFF0000; i < 3000; ++i, length -= 12) {
    overrun += LE16(0x0008) + LE16(0x1140) + "SQ" + LE16(0) + LE32(length);
    overrun += LE16(0xFFFE) + LE16(0xE000) + LE32(length);
  }
  const struct {
    const char* name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"Pixel Data written as a sequence",
       NestedFile(Nested(3000, 0x7FE0, 0x0010, "SQ", false), kExplicitLE), true},
      {"Overlay Data written as a sequence",
       NestedFile(Nested(3000, 0x6000, 0x3000, "SQ", false), kExplicitLE), true},
      {"lengths past the sequence and the file", NestedFile(overrun, kExplicitLE), true},
      {"128 levels, undefined lengths", NestedFile(Nested(128, 0x0008, 0x1140, "SQ", false), kExplicitLE), false},
      {"128 levels, defined lengths", NestedFile(Nested(128, 0x0008, 0x1140, "SQ", true), kExplicitLE), false},
      {"129 levels, undefined lengths", NestedFile(Nested(129, 0x0008, 0x1140, "SQ", false), kExplicitLE), true},
      {"129 levels, defined lengths", NestedFile(Nested(129, 0x0008, 0x1140, "SQ", true), kExplicitLE), true},
      {"100000 levels never closed", NestedFile(open, kExplicitLE), true},
      {"implicit VR, a sequence of the dictionary",
       NestedFile(Nested(129, 0x0008, 0x1140, "", true), kImplicitLE), true},
      {"implicit VR, a private sequence the toolkit knows",
       NestedFile(Implicit(0x0009, 0x0010, "DCMTK_ANONYMIZER") + Nested(129, 0x0009, 0x1000, "", true),
                  kImplicitLE),
       true},
      {"implicit VR, 128 levels", NestedFile(Nested(128, 0x0008, 0x1140, "", true), kImplicitLE), false},
      {"VR UN of undefined length", NestedFile(Nested(129, 0x0009, 0x1010, "UN", false), kExplicitLE), true},
      {"in the file meta group", NestedFile(Nested(129, 0x0002, 0x0200, "SQ", false), kExplicitLE, true), true},
      {"within the file meta group's length",
       NestedFile(Nested(129, 0x0008, 0x1140, "SQ", false), kImplicitLE, true), true},
  };
  for (const auto& c : cases) {
    auto info = Inspect(dir.Write("n.dcm", c.bytes));
    if (c.refused) {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_EQ(info.error().text(), kTooDeep) << c.name;
    } else {
      EXPECT_TRUE(info.has_value()) << c.name << ": " << info.error().text();
    }
  }

  // A deflated data set is refused as compressed without being inflated.
  for (const int depth : {128, 129}) {
    DcmFileFormat ff;
    DcmItem* at = ff.getDataset();
    at->putAndInsertString(DCM_SOPClassUID, kSecondaryCapture);
    at->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
    at->putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4");
    for (int i = 0; i < depth; ++i) {
      DcmItem* item = nullptr;
      ASSERT_TRUE(at->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item).good());
      at = item;
    }
    const std::string p = dir.Join("deflated.dcm");
    ASSERT_TRUE(ff.saveFile(p.c_str(), EXS_DeflatedLittleEndianExplicit).good());
    auto info = Inspect(p);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().text(),
              "formato no soportado: DICOM comprimido (1.2.840.10008.1.2.1.99) aún no se envía");
  }
}

// Elements cost the toolkit's reader memory each, and time quadratic in their
// number when they come out of order or look up many private creators.
TEST(Inspect, FilesTooCostlyToReadAreRefusedBeforeReading) {
  TempDir dir;
  auto empty = [](uint16_t group, uint16_t element) { return El(group, element, "LO", ""); };
  std::string many_items = LE16(0x0008) + LE16(0x1140) + "SQ" + LE16(0) + LE32(0xFFFFFFFF);
  for (int i = 0; i < 500'000; ++i) many_items += LE16(0xFFFE) + LE16(0xE000) + LE32(0);
  many_items += LE16(0xFFFE) + LE16(0xE0DD) + LE32(0);
  std::string reversed;  // 15000 elements, each placed before all the others
  for (int i = 15'000; i > 0; --i) reversed += empty(static_cast<uint16_t>(0x0021 + 2 * (i >> 14)), i & 0x3FFF);
  std::string private_elements;  // 10080 creators, then 12000 elements that look theirs up
  uint16_t group = 0x0009;
  for (int i = 0, element = 0x10; i < 10'080; ++i, ++element) {
    if (element > 0xFF) element = 0x10, group += 2;
    private_elements += El(group, static_cast<uint16_t>(element), "LO", "CREADOR" + std::to_string(1000 + i % 9000));
  }
  for (int i = 0; i < 12'000; ++i) private_elements += empty(group, static_cast<uint16_t>(0x1000 + i));
  const struct {
    const char* name;
    std::string nested;
    std::string want;
  } cases[] = {
      {"500000 items and a few elements", many_items,
       "formato no soportado: DICOM ilegible: más de 500000 elementos"},
      {"elements in reverse order", reversed,
       "formato no soportado: DICOM ilegible: demasiados elementos fuera de orden"},
      {"many private creators", private_elements,
       "formato no soportado: DICOM ilegible: demasiados elementos fuera de orden"},
  };
  for (const auto& c : cases) {
    auto info = Inspect(dir.Write("n.dcm", NestedFile(c.nested, kExplicitLE)));
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error().text(), c.want) << c.name;
  }
}

// A value is never loaded to be judged: its length field is enough.
TEST(Inspect, LongValuesStayOnDisk) {
  TempDir dir;
  // (0002,0010) as UR claiming 1.8 GB in a file of a few bytes more.
  const std::string huge = Part10(LE16(0x0002) + LE16(0x0010) + "UR" + LE16(0) + LE32(1'800'000'000) +
                                      "1.2.840.10008.1.2.1",
                                  "");
  auto info = Inspect(dir.Write("huge.dcm", huge));
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(),
            "formato no soportado: DICOM ilegible: TransferSyntaxUID (0002,0010) demasiado largo "
            "(1800000000 bytes)");
}

TEST(Inspect, OpenFailureIsNotARefusal) {
  TempDir dir;
  auto info = Inspect(dir.Join("missing.dcm"));
  ASSERT_FALSE(info.has_value());
  EXPECT_FALSE(IsUnsupported(info.error())) << info.error().text();
}

}  // namespace
}  // namespace vestrano::dicomimg
