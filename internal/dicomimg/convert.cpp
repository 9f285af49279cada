// CheckImage and FromImage: a JPEG or BMP capture as a Secondary Capture
// instance, encoded by DCMTK as a complete file in memory.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcostrma.h"
#include "dcmtk/dcmdata/dcvrcs.h"
#include "dcmtk/dcmdata/dcvrda.h"
#include "dcmtk/dcmdata/dcvris.h"
#include "dcmtk/dcmdata/dcvrlo.h"
#include "dcmtk/dcmdata/dcvrpn.h"
#include "dcmtk/dcmdata/dcvrsh.h"
#include "dcmtk/dcmdata/dcvrtm.h"
#include "dcmtk/dcmdata/dcvrui.h"
#include "dcmtk/dcmdata/dcvrus.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "internal/base/text.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {

namespace {

// The SOP class written both as the meta group's media storage class and as the data set's SOP
// Class UID; Convert produces only this one class.
constexpr const char* kSecondaryCaptureStorage = "1.2.840.10008.5.1.4.1.1.7";
// The only transfer syntax declared; Encode writes the data set and the hand-built Pixel Data
// element in this same explicit little-endian form.
constexpr const char* kExplicitVRLittleEndian = "1.2.840.10008.1.2.1";

using Element = std::unique_ptr<DcmElement>;
using Elements = std::vector<Element>;

// Wraps a header or decoding failure so that it reports an unsupported format; the refusal tests
// expect texts like "formato no soportado: imagen ilegible: unexpected EOF".
base::Error Illegible(const base::Error& cause) {
  return Unsupportedf("imagen ilegible: %v", cause);
}

// The refusal for an image beyond the size limits, naming its dimensions, e.g. "imagen demasiado
// grande (65536x1)" for a BMP 65536 pixels wide.
base::Error TooBig(uint32_t width, uint32_t height) {
  return Unsupportedf("imagen demasiado grande (%dx%d)", width, height);
}

// The header of a file read whole, with the file's failures and refusals.
struct Probed {
  std::string data;
  Header header;
};
// Judges the file from its header alone, with no pixel decoding, and passes kMaxImageBytes to
// ReadInput. Read failures pass through unwrapped, so a missing file is not reported as an
// unsupported format. Header failures become Illegible, and a header that SizeAllowed rejects
// becomes TooBig. The bytes are kept so that Convert can decode them without a second read.
base::Expected<Probed> Probe(const std::string& path) {
  auto data = ReadInput(path, kMaxImageBytes);
  if (!data) return base::Fail(data.error());
  auto header = ProbeImage(*data);
  if (!header) return base::Fail(Illegible(header.error()));
  if (!SizeAllowed(*header, data->size())) return base::Fail(TooBig(header->width, header->height));
  return Probed{std::move(*data), *header};
}

// UTF-8 text as ISO 8859-1, the declared "ISO_IR 100": every character
// beyond it, and every byte that is not UTF-8, becomes "?".
std::string Latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t r = 0;
    i += base::text::DecodeRune(utf8, i, r);  // an invalid byte reads as U+FFFD
    // For example "Nº" keeps U+00BA as byte 0xBA and "ñ" becomes 0xF1, while an em dash (U+2014)
    // is above 0xFF and becomes '?'.
    out += r <= 0xFF ? static_cast<char>(r) : '?';
  }
  return out;
}

// Creates the DCMTK element class that matches the VR; a VR not listed falls back to LO. An empty
// value is never stored, so the element is written present with zero length, which is how the
// patient and other blank fields appear in the file.
Element Text(const DcmTagKey& key, DcmEVR vr, const std::string& value) {
  const DcmTag tag(key, DcmVR(vr));
  Element e;
  switch (vr) {
    case EVR_UI: e.reset(new DcmUniqueIdentifier(tag)); break;
    case EVR_CS: e.reset(new DcmCodeString(tag)); break;
    case EVR_DA: e.reset(new DcmDate(tag)); break;
    case EVR_TM: e.reset(new DcmTime(tag)); break;
    case EVR_SH: e.reset(new DcmShortString(tag)); break;
    case EVR_PN: e.reset(new DcmPersonName(tag)); break;
    case EVR_LO: e.reset(new DcmLongString(tag)); break;
    case EVR_IS: e.reset(new DcmIntegerString(tag)); break;
    default: e.reset(new DcmLongString(tag)); break;
  }
  if (!value.empty()) e->putOFStringArray(OFString(value.data(), value.size()));
  return e;
}

// An unsigned 16-bit element holding a single value.
Element US(const DcmTagKey& key, Uint16 value) {
  Element e(new DcmUnsignedShort(DcmTag(key, EVR_US)));
  e->putUint16(value);
  return e;
}

// Formats the civil date as DA text, e.g. 31 December 2026 gives "20261231"; the year goes through
// long long and the 32-byte buffer holds all of its digits.
std::string Date(const base::Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

// Formats the civil time as TM text without fractions, e.g. 23:59:58 gives "235958".
std::string Clock(const base::Civil& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", c.hour, c.minute, c.second);
  return buf;
}

// The three elements of the file meta group.
Elements metaElements(const Meta& m) {
  Elements e;
  e.push_back(Text(DCM_MediaStorageSOPClassUID, EVR_UI, kSecondaryCaptureStorage));
  e.push_back(Text(DCM_MediaStorageSOPInstanceUID, EVR_UI, m.SOPUID));
  e.push_back(Text(DCM_TransferSyntaxUID, EVR_UI, kExplicitVRLittleEndian));
  return e;
}

// The 23 elements from (0008,0005) to (0020,0020); no patient data.
Elements imageElements(const Meta& m) {
  // Taken is converted once, so the study and content fields share one date and time and never
  // fall on different days.
  const base::Civil taken = m.Taken.ToCivil();
  const std::string date = Date(taken);
  const std::string time = Clock(taken);
  Elements e;
  // Declares ISO 8859-1, which is why Modality and StationName pass through Latin1 below.
  e.push_back(Text(DCM_SpecificCharacterSet, EVR_CS, "ISO_IR 100"));
  e.push_back(Text(DCM_SOPClassUID, EVR_UI, kSecondaryCaptureStorage));
  e.push_back(Text(DCM_SOPInstanceUID, EVR_UI, m.SOPUID));
  e.push_back(Text(DCM_StudyDate, EVR_DA, date));
  e.push_back(Text(DCM_ContentDate, EVR_DA, date));
  e.push_back(Text(DCM_StudyTime, EVR_TM, time));
  e.push_back(Text(DCM_ContentTime, EVR_TM, time));
  // Fields given "" are written with zero length rather than left out.
  e.push_back(Text(DCM_AccessionNumber, EVR_SH, ""));
  e.push_back(Text(DCM_Modality, EVR_CS, Latin1(m.Modality)));
  e.push_back(Text(DCM_ConversionType, EVR_CS, "WSD"));
  e.push_back(Text(DCM_Manufacturer, EVR_LO, ""));
  e.push_back(Text(DCM_ReferringPhysicianName, EVR_PN, ""));
  e.push_back(Text(DCM_StationName, EVR_SH, Latin1(m.Station)));
  e.push_back(Text(DCM_PatientName, EVR_PN, ""));
  e.push_back(Text(DCM_PatientID, EVR_LO, ""));
  e.push_back(Text(DCM_PatientBirthDate, EVR_DA, ""));
  e.push_back(Text(DCM_PatientSex, EVR_CS, ""));
  e.push_back(Text(DCM_StudyInstanceUID, EVR_UI, m.StudyUID));
  e.push_back(Text(DCM_SeriesInstanceUID, EVR_UI, m.SeriesUID));
  e.push_back(Text(DCM_StudyID, EVR_SH, ""));
  e.push_back(Text(DCM_SeriesNumber, EVR_IS, "1"));
  // InstanceNumber as decimal text, e.g. 7 gives "7", which appears in the file padded to "7 ".
  e.push_back(Text(DCM_InstanceNumber, EVR_IS, std::to_string(m.InstanceNumber)));
  e.push_back(Text(DCM_PatientOrientation, EVR_CS, ""));
  return e;
}

// The image pixel elements but Pixel Data, which Encode appends, with
// PlanarConfiguration only when there are several samples per pixel.
Elements pixelElements(Uint16 rows, Uint16 columns, const Pixels& layout) {
  Elements e;
  e.push_back(US(DCM_SamplesPerPixel, layout.samples));
  e.push_back(Text(DCM_PhotometricInterpretation, EVR_CS, layout.photometric));
  e.push_back(US(DCM_Rows, rows));
  e.push_back(US(DCM_Columns, columns));
  // Each sample is declared 8 bits whatever the source depth; extractPixels writes one byte per
  // sample.
  e.push_back(US(DCM_BitsAllocated, 8));
  e.push_back(US(DCM_BitsStored, 8));
  e.push_back(US(DCM_HighBit, 7));
  e.push_back(US(DCM_PixelRepresentation, 0));
  // Colour samples are declared interleaved, R, G, B per pixel. Gray omits this element, which
  // gives 8 pixel elements for gray and 9 for colour.
  if (layout.samples >= 2) e.push_back(US(DCM_PlanarConfiguration, 0));
  return e;
}

// Sorts the elements by tag and places them: group 0002 in the file meta
// group, the rest in the data set.
void buildDataSet(Elements elements, DcmFileFormat& ff) {
  std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
    return a->getTag() < b->getTag();
  });
  for (Element& e : elements) {
    DcmItem* into = e->getGTag() == 0x0002 ? static_cast<DcmItem*>(ff.getMetaInfo())
                                           : static_cast<DcmItem*>(ff.getDataset());
    into->insert(e.release(), OFTrue);
  }
}

// DCMTK's output stream into a string.
class StringConsumer : public DcmConsumer {
 public:
  explicit StringConsumer(std::string* out) : out_(out) {}
  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  // Reports 2^30 (1073741824) bytes of room on every call; write refuses none of them.
  offile_off_t avail() const override { return offile_off_t{1} << 30; }
  offile_off_t write(const void* buf, offile_off_t n) override {
    out_->append(static_cast<const char*>(buf), static_cast<size_t>(n));
    return n;
  }
  void flush() override {}

 private:
  std::string* out_;
};

// A DcmOutputStream whose consumer appends to out; Encode fills head through it.
class StringOutputStream : public DcmOutputStream {
 public:
  explicit StringOutputStream(std::string* out) : DcmOutputStream(&consumer_), consumer_(out) {}

 private:
  StringConsumer consumer_;
};

// The file: everything but Pixel Data as DCMTK writes it, then Pixel Data,
// the last element, as one native OW frame of even length holding the
// samples of img, extracted straight into the file's bytes (no second copy
// of them is ever made).
base::Expected<std::string> Encode(DcmFileFormat& ff, const Image& img, const Pixels& layout) {
  std::string head;
  StringOutputStream stream(&head);
  // transferInit and transferEnd surround the write, which DCMTK needs around a write of the whole
  // file.
  ff.transferInit();
  const OFCondition c = ff.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr,
                                 EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_fileformat);
  ff.transferEnd();
  if (c.bad()) return base::Fail(base::Errorf("codificar DICOM: %s", c.text()));

  // Rounds the sample count up to even: 3 samples give 4, and 6 stay 6. Convert has already
  // refused any size whose rounded value would not fit the 32-bit length.
  const uint64_t even = layout.size + (layout.size & 1);
  std::string out;
  // 12 is the explicit-VR header of an OW element: 4 bytes of tag, 2 of VR, 2 reserved and 4 of
  // length.
  out.reserve(head.size() + 12 + static_cast<size_t>(even));
  out = head;
  out += std::string("\xE0\x7F\x10\x00OW\0\0", 8);
  // The length in little-endian order, least significant byte first; e.g. 4 gives 04 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((even >> shift) & 0xFF);
  const size_t at = out.size();
  // resize makes room for the samples, which extractPixels then writes in place starting at offset
  // at.
  out.resize(at + static_cast<size_t>(even));
  extractPixels(img, layout, reinterpret_cast<uint8_t*>(out.data() + at));
  // Zeroes the padding byte; when the count is already even, no byte is added.
  if (even != layout.size) out.back() = '\0';
  return out;
}

// Runs in order: DCMTK readiness, Probe, decoding, pixel layout, building the elements, then
// Encode. Each failure returns at once.
base::Expected<std::string> Convert(const std::string& path, const Meta& meta) {
  if (auto ready = DCMTKReady(); ready.failed()) return base::Fail(ready);
  auto probed = Probe(path);
  if (!probed) return base::Fail(probed.error());

  auto decoded = decode(probed->data);
  // Swapping with an empty string releases the read bytes before the output file is built, so the
  // two are not held together.
  std::string().swap(probed->data);
  if (!decoded) {
    // Running out of memory while decoding is reported as an oversized image with the header's
    // dimensions, just like Probe's own refusal.
    if (decoded.error().Is(base::ErrorKind::kNoMemory)) {
      return base::Fail(TooBig(probed->header.width, probed->header.height));
    }
    return base::Fail(Illegible(decoded.error()));
  }
  const Image img = std::move(*decoded);
  const Pixels layout = PixelLayout(img);
  // The +1 covers the padding that Encode may add: a size of 0xFFFFFFFF would round up to 2^32 and
  // overflow the 32-bit length field.
  if (layout.size + 1 > UINT32_MAX) return base::Fail(TooBig(img.width, img.height));

  Elements all = metaElements(meta);
  for (Element& e : imageElements(meta)) all.push_back(std::move(e));
  const auto rows = static_cast<Uint16>(img.height);
  const auto columns = static_cast<Uint16>(img.width);
  for (Element& e : pixelElements(rows, columns, layout)) all.push_back(std::move(e));
  // ff takes ownership of every element; Encode then writes it and appends Pixel Data.
  DcmFileFormat ff;
  buildDataSet(std::move(all), ff);
  return Encode(ff, img, layout);
}

}  // namespace

// Performs only Probe's checks, with no scan decoded, so a file cut short in its pixel data can
// pass here yet fail in FromImage. An empty Error means accepted. A bad_alloc becomes the
// oversized-image refusal, and any other std::exception becomes an illegible one.
base::Error CheckImage(const std::string& path) {
  try {
    auto probed = Probe(path);
    if (!probed) return probed.error();
    return {};
  } catch (const std::bad_alloc&) {
    return Unsupportedf("imagen demasiado grande (%s)", kNoMemory);
  } catch (const std::exception& e) {
    return Illegible(base::Error(e.what()));
  }
}

// Wraps Convert with the same exception mapping as CheckImage, so no std::exception leaves this
// function.
base::Expected<std::string> FromImage(const std::string& path, const Meta& meta) {
  try {
    return Convert(path, meta);
  } catch (const std::bad_alloc&) {
    return base::Fail(Unsupportedf("imagen demasiado grande (%s)", kNoMemory));
  } catch (const std::exception& e) {
    return base::Fail(Illegible(base::Error(e.what())));
  }
}

}  // namespace vestrano::dicomimg
