#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/fixtures_test.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {
namespace {

using namespace testing;  // NOLINT

constexpr const char* kIllegible = "formato no soportado: DICOM ilegible: ";
constexpr const char* kMissing =
    "formato no soportado: le faltan StudyInstanceUID, SOPInstanceUID o SOPClassUID";
constexpr const char* kTooDeep = "formato no soportado: DICOM ilegible: secuencias anidadas a más de 128 niveles";
constexpr const char* kTooMany = "formato no soportado: DICOM ilegible: más de 500000 elementos";

using Clock = std::chrono::steady_clock;

// The file with its (0002,0000) value replaced.
std::string WithGroupLength(std::string file, uint32_t length) {
  const std::string v = LE32(length);
  file.replace(128 + 4 + 8, 4, v);
  return file;
}
uint32_t GroupLength(const std::string& file) {
  const auto* p = reinterpret_cast<const uint8_t*>(file.data() + 128 + 4 + 8);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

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
      // The store carries the data set's own class: without it a receiver
      // cannot understand the store.
      {"class only in the meta group", with([](DicomFields& f) { f.sop_class = ""; }), kMissing},
      // As the toolkit reads these, the file meta group takes the data set,
      // whole or its first element, (0008,0016).
      {"meta group length far too large", WithGroupLength(good, GroupLength(good) + 100000),
       std::string(kIllegible) + "conjunto de datos vacío"},
      {"meta group length two bytes too large", WithGroupLength(good, GroupLength(good) + 2), kMissing},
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

// Each of these hid deep nesting from the walk of the bytes and crashed the
// toolkit's reader, and the agent with it, at every restart. The reader
// process refuses each, whether its quick walk sees the nesting or the
// toolkit itself meets it (and dies of it, alone).
struct HiddenCase {
  const char* name;
  testsupport::Hidden how;
  int levels;
};
class HiddenNestingTest : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenNestingTest, IsRefusedAndTheCallerLives) {
  TempDir dir;
  const std::string p = dir.Write("n.dcm", testsupport::HiddenNesting(GetParam().how, GetParam().levels));
  auto info = Inspect(p);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsUnsupported(info.error()));
  EXPECT_EQ(info.error().text(), kTooDeep);

  ReaderRun toolkit_alone;
  toolkit_alone.quick_check = false;
  auto met = InspectWith(p, toolkit_alone);
  ASSERT_FALSE(met.has_value());
  EXPECT_TRUE(IsUnsupported(met.error())) << met.error().text();
  EXPECT_TRUE(met.error().text().starts_with(kIllegible)) << met.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HiddenNestingTest,
    ::testing::Values(
        HiddenCase{"SequenceDelimiter", testsupport::Hidden::kSequenceDelimiter, 50'000},
        HiddenCase{"SequenceDelimiterImplicit", testsupport::Hidden::kSequenceDelimiterImplicit, 50'000},
        HiddenCase{"SequenceDelimiterBigEndian", testsupport::Hidden::kSequenceDelimiterBigEndian, 50'000},
        HiddenCase{"ItemDelimiter", testsupport::Hidden::kItemDelimiter, 50'000},
        HiddenCase{"OverlongItemUN", testsupport::Hidden::kOverlongItemUN, 50'000},
        HiddenCase{"OverlongItemImplicit", testsupport::Hidden::kOverlongItemImplicit, 50'000},
        HiddenCase{"ImplicitMeta", testsupport::Hidden::kImplicitMeta, 50'000},
        HiddenCase{"BigEndianMeta", testsupport::Hidden::kBigEndianMeta, 50'000},
        // As deep as the larger stack of a 32-bit program needs to crash.
        HiddenCase{"SequenceDelimiter200000", testsupport::Hidden::kSequenceDelimiter, 200'000}),
    [](const ::testing::TestParamInfo<HiddenCase>& i) { return std::string(i.param.name); });

// A data set of explicit VR Little Endian elements behind a sequence of
// defined length that a sequence delimiter ends at once, as the toolkit reads it.
std::string BehindEarlyEnd(const std::string& elements) {
  const std::string early = LE16(0x0008) + LE16(0x1115) + "SQ" + LE16(0) +
                            LE32(static_cast<uint32_t>(8 + elements.size())) + LE16(0xFFFE) + LE16(0xE0DD) +
                            LE32(0);
  return early + elements;
}

// 50000 empty private elements, each of a smaller tag than the one before.
std::string Descending() {
  std::string s;
  for (int i = 50'000 - 1; i >= 0; --i) {
    s += El(static_cast<uint16_t>(0x0029 + 2 * (i / 0x3000)), static_cast<uint16_t>(0x1000 + i % 0x3000), "LO", "");
  }
  return s;
}

// n empty fragments of encapsulated pixel data.
std::string Fragments(int n) {
  std::string s = LE16(0x7FE0) + LE16(0x0010) + "OB" + LE16(0) + LE32(0xFFFFFFFF);
  const std::string empty = LE16(0xFFFE) + LE16(0xE000) + LE32(0);
  s.reserve(s.size() + empty.size() * static_cast<size_t>(n) + 8);
  for (int i = 0; i < n; ++i) s += empty;
  return s + LE16(0xFFFE) + LE16(0xE0DD) + LE32(0);
}

// Where the toolkit does not crash, such files once cost it seconds and
// hundreds of megabytes each (and the sender as much again, at every retry):
// refused at once.
TEST(Inspect, FilesThatWouldCostTheToolkitDearAreRefusedWithinSeconds) {
  TempDir dir;
  const struct {
    const char* name;
    std::string nested;
    std::string want;
  } cases[] = {
      {"5000000 empty pixel fragments", Fragments(5'000'000), kTooMany},
      {"50000 descending elements behind a sequence ended early", BehindEarlyEnd(Descending()),
       "formato no soportado: DICOM ilegible: demasiados elementos fuera de orden"},
  };
  for (const auto& c : cases) {
    const std::string p = dir.Write("n.dcm", NestedFile(c.nested, kExplicitLE));
    const auto start = Clock::now();
    auto info = Inspect(p);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error().text(), c.want) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;  // a few seconds, with room for a loaded machine
  }
}

// The reader judges what the toolkit built, not only what its quick walk
// foresaw: without the walk the same limits hold.
TEST(Inspect, WhatTheToolkitBuiltIsJudged) {
  TempDir dir;
  std::string many_items = LE16(0x0008) + LE16(0x1140) + "SQ" + LE16(0) + LE32(0xFFFFFFFF);
  for (int i = 0; i < 500'000; ++i) many_items += LE16(0xFFFE) + LE16(0xE000) + LE32(0);
  many_items += LE16(0xFFFE) + LE16(0xE0DD) + LE32(0);
  const struct {
    const char* name;
    std::string bytes;
    std::string want;  // empty: read
  } cases[] = {
      {"128 levels", NestedFile(Nested(128, 0x0008, 0x1140, "SQ", false), kExplicitLE), ""},
      {"129 levels, undefined lengths", NestedFile(Nested(129, 0x0008, 0x1140, "SQ", false), kExplicitLE),
       kTooDeep},
      {"129 levels, defined lengths", NestedFile(Nested(129, 0x0008, 0x1140, "SQ", true), kExplicitLE), kTooDeep},
      {"129 levels behind a sequence ended early",
       NestedFile(BehindEarlyEnd(Nested(129, 0x0008, 0x1140, "SQ", false)), kExplicitLE), kTooDeep},
      {"500000 items and a few elements", NestedFile(many_items, kExplicitLE), kTooMany},
      {"500000 pixel fragments and a few elements", NestedFile(Fragments(500'000), kExplicitLE), kTooMany},
      {"1000 pixel fragments", NestedFile(Fragments(1000), kExplicitLE), ""},
  };
  ReaderRun toolkit_alone;
  toolkit_alone.quick_check = false;
  for (const auto& c : cases) {
    auto info = InspectWith(dir.Write("n.dcm", c.bytes), toolkit_alone);
    if (c.want.empty()) {
      EXPECT_TRUE(info.has_value()) << c.name << ": " << info.error().text();
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_EQ(info.error().text(), c.want) << c.name;
    }
  }
}

// A file of the given bytes followed by extra bytes that are never written
// (a hole in the file): large values without large test files.
std::string WithHole(TempDir& dir, const std::string& bytes, uint64_t extra) {
  const std::string p = dir.Write("big.dcm", bytes);
  std::filesystem::resize_file(p, bytes.size() + extra);
  return p;
}

// The sender loads a file as the reader does: long values stay in the file
// and are sent from there, whatever their size. A value that the toolkit
// loads all the same, to look a private element's creator up, costs four
// times its length, in the sender as in the reader: beyond the sender's
// budget the file is refused.
TEST(Inspect, ValuesTheSenderWouldHoldAreHeldToItsBudget) {
  TempDir dir;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  auto file = [&](uint64_t creator, uint64_t pixels) {
    std::string ds = Implicit(0x0008, 0x0016, std::string(kSecondaryCapture) + '\0') +
                     Implicit(0x0008, 0x0018, "1.2.3.4.5\0") + Implicit(0x0020, 0x000D, "1.2.3.4\0");
    if (creator > 0) {
      ds += Implicit(0x0029, 0x0010, std::string(creator, 'C'));  // long as no creator should be
      ds += Implicit(0x0029, 0x1000, "XY");                       // which the toolkit looks up
    }
    const std::string meta = UI(0x0002, 0x0002, kSecondaryCapture) + UI(0x0002, 0x0003, "1.2.3.4.5") +
                             UI(0x0002, 0x0010, "1.2.840.10008.1.2");
    // Pixel Data last, its value a hole in the file.
    return WithHole(dir, Part10(meta, ds) + LE16(0x7FE0) + LE16(0x0010) + LE32(static_cast<uint32_t>(pixels)),
                    pixels);
  };
  ReaderRun roomy;  // so that the judgement, not the reader's own limit, speaks
  roomy.limits.memory_bytes = uint64_t{2} << 30;
  const struct {
    const char* name;
    uint64_t creator, pixels;
    std::string want;  // empty: read
  } cases[] = {
      {"1 GiB of pixels", 0, 1024 * kMiB, ""},
      {"a 120 MiB creator", 120 * kMiB, 0,
       "formato no soportado: DICOM demasiado grande: enviarlo ocuparía más de " +
           std::to_string(kMaxSendBytes) + " bytes de memoria"},
  };
  for (const auto& c : cases) {
    auto info = InspectWith(file(c.creator, c.pixels), roomy);
    if (c.want.empty()) {
      EXPECT_TRUE(info.has_value()) << c.name << ": " << info.error().text();
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_EQ(info.error().text(), c.want) << c.name;
    }
  }
}

// A reader process stopped at its limits refuses the file for good: whatever
// stopped it is in the file.
TEST(Inspect, AReaderStoppedAtItsLimitsRefusesTheFile) {
  TempDir dir;
  ReaderRun short_of_time;
  short_of_time.quick_check = false;  // the toolkit alone takes seconds over these
  short_of_time.limits.time = std::chrono::milliseconds(300);
  const std::string slow = dir.Write("slow.dcm", NestedFile(BehindEarlyEnd(Descending()), kExplicitLE));
  const auto start = Clock::now();
  auto info = InspectWith(slow, short_of_time);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsUnsupported(info.error()));
  EXPECT_TRUE(info.error().text().starts_with(kIllegible)) << info.error().text();
  EXPECT_NE(info.error().text().find("tiempo"), std::string::npos) << info.error().text();

  // A creator the toolkit loads whole, and copies, to look it up.
  ReaderRun short_of_memory;
  short_of_memory.limits.memory_bytes = uint64_t{256} << 20;
  const std::string hungry = dir.Write(
      "hungry.dcm", NestedFile(Implicit(0x0029, 0x0010, std::string(size_t{48} << 20, 'C')) +
                                   Implicit(0x0029, 0x1000, "XY"),
                               "1.2.840.10008.1.2"));
  info = InspectWith(hungry, short_of_memory);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsUnsupported(info.error()));
  EXPECT_TRUE(info.error().text().starts_with(kIllegible)) << info.error().text();
  // Within the reader's usual limits the same file reads.
  EXPECT_TRUE(Inspect(hungry).has_value());
}

// The reader's answer carries every byte of the UIDs and texts, and nothing
// but a whole answer is taken for one.
TEST(ReaderAnswer, PassesEveryByteAndTakesNothingElse) {
  const Info odd{"1.2.3", std::string("1 2%\n\0\xFF\\", 9), "", "1.2.840.10008.1.2"};
  const base::Expected<Info> results[] = {
      Info{"1.2.826.0.1.3680043.2.1143.1", "2.25.329800735698586629295641978511506172918",
           kSecondaryCapture, kExplicitLE},
      odd,
      base::Fail(Unsupportedf("juego de caracteres desconocido %q", "ISO_IR 999 ñandú")),
      base::Fail(Unsupportedf("DICOM ilegible: %s", "terminó por la señal 11 (Segmentation fault)")),
      base::Fail(base::Error("open /estación/año 2024/toma.dcm: No such file or directory")),
  };
  for (const auto& r : results) {
    const std::string line = EncodeAnswer(r);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = DecodeAnswer(line);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->has_value(), r.has_value());
    if (r) {
      EXPECT_EQ((*back)->StudyUID, r->StudyUID);
      EXPECT_EQ((*back)->SOPUID, r->SOPUID);
      EXPECT_EQ((*back)->SOPClassUID, r->SOPClassUID);
      EXPECT_EQ((*back)->TransferSyntax, r->TransferSyntax);
    } else {
      EXPECT_EQ(back->error().text(), r.error().text());
      EXPECT_EQ(IsUnsupported(back->error()), IsUnsupported(r.error()));
    }
  }
  const std::string good = EncodeAnswer(Info{"1.2", "1.3", "1.4", "1.5"});
  for (const std::string& bad : {std::string(""), std::string("\n"), good.substr(0, good.size() - 1),
                                good + good, "x " + good, std::string("info 1.2 1.3 1.4\n"),
                                std::string("info 1.2 1.3 1.4 1.5 1.6\n"), std::string("rechazo\n"),
                                std::string("rechazo a b\n"), std::string("fallo a%2\n"),
                                std::string("fallo a%zz\n"), std::string("fallo %c3%b1\n"),
                                std::string("fallo a\tb\n"), std::string("fallo \xC3\xB1\n"),
                                std::string("ok 1.2\n")}) {
    EXPECT_FALSE(DecodeAnswer(bad).has_value()) << bad;
  }
}

TEST(Inspect, OpenFailureIsNotARefusal) {
  TempDir dir;
  auto info = Inspect(dir.Join("missing.dcm"));
  ASSERT_FALSE(info.has_value());
  EXPECT_FALSE(IsUnsupported(info.error())) << info.error().text();
}

}  // namespace
}  // namespace vestrano::dicomimg
