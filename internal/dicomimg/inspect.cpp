// Inspect: reads a DICOM file with DCMTK, values above kMaxReadLength left on
// disk, on a thread of its own with a stack of kReaderStackBytes, and refuses
// what cannot be sent as it is.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/oflog/oflog.h"

#include <array>
#include <mutex>
#include <optional>
#include <new>
#include <string_view>
#include <vector>

#include "internal/dcmfile/dcmfile.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"
#include "internal/sys/sys.h"

namespace vestrano::dicomimg {

namespace {

// Values longer than this are skipped while reading and never loaded; only
// UIDs and the character set are read, and with at most kMaxElements values
// loaded this bounds their memory. The sender loads with the same length.
constexpr Uint32 kMaxReadLength = dcmfile::kMaxReadLength;

constexpr std::array<std::string_view, 3> acceptedSyntaxes = {
    "1.2.840.10008.1.2",    // Implicit VR Little Endian
    "1.2.840.10008.1.2.1",  // Explicit VR Little Endian
    "1.2.840.10008.1.2.2",  // Explicit VR Big Endian
};

// Every defined term of Specific Character Set.
constexpr std::array<std::string_view, 32> kCharacterSets = {
    "ISO_IR 13",  "ISO_IR 100", "ISO_IR 101", "ISO_IR 109", "ISO_IR 110",
    "ISO_IR 126", "ISO_IR 127", "ISO_IR 138", "ISO_IR 144", "ISO_IR 148",
    "ISO_IR 166", "ISO_IR 192", "ISO_IR 203", "GB18030",    "GBK",
    "ISO 2022 IR 6",   "ISO 2022 IR 13",  "ISO 2022 IR 58",  "ISO 2022 IR 87",
    "ISO 2022 IR 100", "ISO 2022 IR 101", "ISO 2022 IR 109", "ISO 2022 IR 110",
    "ISO 2022 IR 126", "ISO 2022 IR 127", "ISO 2022 IR 138", "ISO 2022 IR 144",
    "ISO 2022 IR 148", "ISO 2022 IR 149", "ISO 2022 IR 159", "ISO 2022 IR 166",
    "ISO 2022 IR 203",
};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

std::string_view TrimPadding(std::string_view v) {
  while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.remove_suffix(1);
  return v;
}

DcmElement* Find(DcmFileFormat& ff, const DcmTagKey& tag) {
  DcmElement* e = nullptr;
  if (ff.getMetaInfo()->findAndGetElement(tag, e).good() && e != nullptr) return e;
  e = nullptr;
  if (ff.getDataset()->findAndGetElement(tag, e).good()) return e;
  return nullptr;
}

// The text of the first top-level element with the tag when it holds exactly
// one text value, trailing NUL and blank bytes removed; otherwise "".
std::string str(DcmFileFormat& ff, const DcmTagKey& tag) {
  DcmElement* e = Find(ff, tag);
  // The length field, not getLength(): that loads a value left on disk.
  if (e == nullptr || e->getLengthField() > kMaxReadLength) return "";
  if (!DcmVR(e->getVR()).isaString() || e->getVM() != 1) return "";
  OFString v;
  if (e->getOFString(v, 0, OFFalse).bad()) return "";
  return std::string(TrimPadding(std::string_view(v.c_str(), v.length())));
}

base::Error Unreadable(std::string_view cause) {
  return Unsupportedf("DICOM ilegible: %s", cause);
}

// The file meta group: opened by its group length, with a transfer syntax
// that DICOM registers.
base::Error CheckMeta(DcmFileFormat& ff) {
  DcmMetaInfo* meta = ff.getMetaInfo();
  DcmObject* first = meta->card() > 0 ? meta->getElement(0) : nullptr;
  if (first == nullptr || first->getTag() != DCM_FileMetaInformationGroupLength) {
    return Unreadable("el grupo de cabecera no empieza por (0002,0000)");
  }
  DcmElement* ts = nullptr;
  if (meta->findAndGetElement(DCM_TransferSyntaxUID, ts).bad() || ts == nullptr) {
    return Unreadable("falta TransferSyntaxUID (0002,0010)");
  }
  if (ts->getLengthField() > kMaxReadLength) {
    return Unreadable(
        base::Sprintf("TransferSyntaxUID (0002,0010) demasiado largo (%d bytes)", ts->getLengthField()));
  }
  const std::string uid = str(ff, DCM_TransferSyntaxUID);
  if (uid.empty()) return Unreadable("TransferSyntaxUID (0002,0010) vacío");
  if (DcmXfer(uid.c_str()).getXfer() == EXS_Unknown) {
    return Unreadable(base::Sprintf("TransferSyntaxUID desconocido %q", uid));
  }
  return {};
}

// Every value of Specific Character Set must be a term DICOM defines; the
// first may be empty when code extensions follow it.
base::Error CheckCharacterSet(DcmDataset& ds) {
  DcmElement* e = nullptr;
  if (ds.findAndGetElement(DCM_SpecificCharacterSet, e).bad() || e == nullptr) return {};
  if (e->getLengthField() == 0) return {};
  if (e->getLengthField() > kMaxReadLength || !DcmVR(e->getVR()).isaString()) {
    return Unreadable("SpecificCharacterSet (0008,0005) ilegible");
  }
  const unsigned long n = e->getVM();
  std::vector<std::string> terms;
  for (unsigned long i = 0; i < n; ++i) {
    OFString v;
    if (e->getOFString(v, i, OFTrue).bad()) {
      return Unreadable("SpecificCharacterSet (0008,0005) ilegible");
    }
    terms.emplace_back(v.c_str(), v.length());
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    bool ok = Contains(kCharacterSets, terms[i]);
    if (i == 0 && terms[0].empty() && terms.size() > 1) {
      // The default repertoire, extended by the ISO 2022 terms after it.
      ok = true;
      for (size_t j = 1; j < terms.size(); ++j) ok = ok && terms[j].starts_with("ISO 2022 ");
    }
    if (!ok) return Unreadable(base::Sprintf("juego de caracteres desconocido %q", terms[i]));
  }
  return {};
}

base::Error Mismatch(std::string_view meta_name, const std::string& meta_value,
                     std::string_view ds_name, const std::string& ds_value) {
  return Unsupportedf("%s %q distinto de %s %q", meta_name, meta_value, ds_name, ds_value);
}

base::Expected<Info> InspectFile(const std::string& path) {
  if (auto ready = DCMTKReady(); ready.failed()) return base::Fail(ready);

  // Open and read failures are not a verdict on the content.
  base::Expected<bool> marked = ProbeDICOM(path);
  if (!marked) return base::Fail(marked.error());
  if (!*marked) return base::Fail(Unreadable("falta \"DICM\" en la posición 128"));
  if (auto err = CheckNesting(path); err.failed()) return base::Fail(err);

  const OFFilename name(path.c_str(), OFTrue);
  DcmFileFormat ff;
  OFCondition c = ff.loadFile(name, EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_metaOnly);
  if (auto err = CheckMeta(ff); err.failed() && (c.good() || ff.getMetaInfo()->card() > 0)) {
    return base::Fail(err);  // says more than the toolkit's "header missing"
  }
  if (c.bad()) return base::Fail(Unreadable(c.text()));

  // A deflated data set would have to be inflated whole to be read, and it is
  // refused as compressed anyway: refused here, before its UIDs.
  const std::string ts = str(ff, DCM_TransferSyntaxUID);
  if (DcmXfer(ts.c_str()).getStreamCompression() != ESC_none) {
    return base::Fail(Unsupportedf("DICOM comprimido (%s) aún no se envía", ts));
  }
  c = ff.loadFile(name, EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_fileOnly);
  if (c.bad()) {
    // A file that went away or stopped reading meanwhile is no verdict either.
    if (auto again = ProbeDICOM(path); !again) return base::Fail(again.error());
    return base::Fail(Unreadable(c.text()));
  }
  if (auto err = CheckMeta(ff); err.failed()) return base::Fail(err);
  if (auto err = CheckCharacterSet(*ff.getDataset()); err.failed()) return base::Fail(err);

  Info info;
  info.StudyUID = str(ff, DCM_StudyInstanceUID);
  info.SOPUID = str(ff, DCM_SOPInstanceUID);
  info.SOPClassUID = str(ff, DCM_MediaStorageSOPClassUID);
  info.TransferSyntax = str(ff, DCM_TransferSyntaxUID);

  if (info.StudyUID.empty() || info.SOPUID.empty() || info.SOPClassUID.empty()) {
    return base::Fail(Unsupportedf("le faltan StudyInstanceUID, SOPInstanceUID o SOPClassUID"));
  }
  if (!Contains(acceptedSyntaxes, info.TransferSyntax)) {
    return base::Fail(Unsupportedf("DICOM comprimido (%s) aún no se envía", info.TransferSyntax));
  }
  // The sender announces the meta group's class and instance; a receiver
  // refuses a store whose data set says otherwise.
  const std::string media_instance = str(ff, DCM_MediaStorageSOPInstanceUID);
  if (media_instance != info.SOPUID) {
    return base::Fail(Mismatch("MediaStorageSOPInstanceUID", media_instance, "SOPInstanceUID",
                               info.SOPUID));
  }
  if (Find(ff, DCM_SOPClassUID) != nullptr) {
    const std::string sop_class = str(ff, DCM_SOPClassUID);
    if (sop_class != info.SOPClassUID) {
      return base::Fail(
          Mismatch("MediaStorageSOPClassUID", info.SOPClassUID, "SOPClassUID", sop_class));
    }
  }
  return info;
}

}  // namespace

base::Error DCMTKReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::FATAL_LOG_LEVEL);
  });
  if (!dcmDataDict.isDictionaryLoaded()) {
    return base::Error("diccionario DICOM no cargado (DCMDICTPATH)");
  }
  return {};
}

namespace {

base::Expected<Info> InspectCaught(const std::string& path) {
  try {
    return InspectFile(path);
  } catch (const std::bad_alloc&) {
    return base::Fail(Unreadable("sin memoria"));
  } catch (const std::exception& e) {
    return base::Fail(Unreadable(e.what()));
  } catch (...) {
    return base::Fail(Unreadable("error interno del lector"));
  }
}

}  // namespace

base::Expected<Info> Inspect(const std::string& path) {
  std::optional<base::Expected<Info>> result;
  if (auto err = sys::RunOnStack(kReaderStackBytes, [&] { result = InspectCaught(path); });
      err.failed()) {
    return base::Fail(err);
  }
  return std::move(*result);
}

}  // namespace vestrano::dicomimg
