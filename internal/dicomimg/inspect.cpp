// Inspect: a DICOM file is read in a reader process, a child run of this same
// program (reader.cpp) limited in time and memory, so that nothing in a
// capture can take the agent down: a reader that crashes or is stopped at
// its limits refuses that one file. In the reader: a quick walk of the bytes
// (nesting.cpp), the one load of the file that the sender makes too
// (dcmfile::Load), then the judgement of what the toolkit built and of what
// the sender would have to hold in memory to send it.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/oflog/oflog.h"

#include <array>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "internal/dcmfile/dcmfile.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"
#include "internal/sys/sys.h"

namespace vestrano::dicomimg {

namespace {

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

// The text of the first element with the tag among item's own elements (the
// file meta group's or the data set's) when it holds exactly one text value,
// trailing NUL and blank bytes removed; otherwise "".
std::string str(DcmItem& item, const DcmTagKey& tag) {
  DcmElement* e = nullptr;
  if (item.findAndGetElement(tag, e).bad() || e == nullptr) return "";
  // The length field, not getLength(): that loads a value left on disk.
  if (e->getLengthField() > dcmfile::kMaxReadLength) return "";
  if (!DcmVR(e->getVR()).isaString() || e->getVM() != 1) return "";
  OFString v;
  if (e->getOFString(v, 0, OFFalse).bad()) return "";
  return std::string(TrimPadding(std::string_view(v.c_str(), v.length())));
}

base::Error Unreadable(std::string_view cause) {
  return Unsupportedf("DICOM ilegible: %s", cause);
}

// The file meta group as the toolkit read it.
MetaFacts FactsOf(DcmMetaInfo& meta) {
  MetaFacts facts;
  facts.seen = meta.card() > 0;
  DcmObject* first = facts.seen ? meta.getElement(0) : nullptr;
  facts.group_length_first = first != nullptr && first->getTag() == DCM_FileMetaInformationGroupLength;
  DcmElement* ts = nullptr;
  facts.has_syntax = meta.findAndGetElement(DCM_TransferSyntaxUID, ts).good() && ts != nullptr;
  if (facts.has_syntax) {
    facts.syntax_length = ts->getLengthField();
    facts.syntax = str(meta, DCM_TransferSyntaxUID);
  }
  return facts;
}

// Every value of Specific Character Set must be a term DICOM defines; the
// first may be empty when code extensions follow it.
base::Error CheckCharacterSet(DcmDataset& ds) {
  DcmElement* e = nullptr;
  if (ds.findAndGetElement(DCM_SpecificCharacterSet, e).bad() || e == nullptr) return {};
  if (e->getLengthField() == 0) return {};
  if (e->getLengthField() > dcmfile::kMaxReadLength || !DcmVR(e->getVR()).isaString()) {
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

// The pixel fragments of encapsulated pixel data, or null.
DcmPixelSequence* Fragments(DcmPixelData& pixels) {
  E_TransferSyntax original = EXS_Unknown;
  const DcmRepresentationParameter* param = nullptr;
  pixels.getOriginalRepresentationKey(original, param);
  DcmPixelSequence* fragments = nullptr;
  if (pixels.getEncapsulatedRepresentation(original, param, fragments).bad()) return nullptr;
  return fragments;
}

// What the toolkit built, walked without recursion (it may be far deeper
// than a thread's stack holds): sequences nested deeper than kMaxNesting,
// more than kMaxElements elements, items and pixel fragments, and loaded
// values that the sender, loading the file alike, could not hold within
// kMaxSendBytes.
base::Error JudgeBuilt(DcmFileFormat& ff) {
  struct Frame {
    DcmObject* container;
    DcmObject* last;  // the last member taken; null before the first
    int depth;        // sequences around the members
  };
  std::vector<Frame> frames{{ff.getDataset(), nullptr, 0}, {ff.getMetaInfo(), nullptr, 0}};
  uint64_t objects = 0;
  uint64_t bytes = 0;
  while (!frames.empty()) {
    Frame& f = frames.back();
    // Each container's own cursor stands on the last member taken: one step.
    DcmObject* next = f.container->nextInContainer(f.last);
    if (next == nullptr) {
      frames.pop_back();
      continue;
    }
    f.last = next;
    const int depth = f.depth;
    if (++objects > kMaxElements) return Unreadable(base::Sprintf("más de %d elementos", kMaxElements));
    const DcmEVR vr = next->ident();
    if (vr == EVR_SQ || vr == EVR_pixelSQ) {
      if (depth + 1 > kMaxNesting) {
        return Unreadable(base::Sprintf("secuencias anidadas a más de %d niveles", kMaxNesting));
      }
      frames.push_back({next, nullptr, depth + 1});
      continue;
    }
    if (!next->isLeaf()) {  // an item
      frames.push_back({next, nullptr, depth});
      continue;
    }
    if (vr == EVR_PixelData) {
      if (DcmPixelSequence* fragments = Fragments(*static_cast<DcmPixelData*>(next))) {
        frames.push_back({fragments, nullptr, depth});
        continue;
      }
    }
    // A value left in the file costs nothing: the sender sends it from there.
    const Uint32 length = next->getLengthField();
    if (length == DCM_UndefinedLength || !static_cast<DcmElement*>(next)->valueLoaded()) continue;
    bytes += length;
    // Loaded although longer than asked: looked up while reading (a private
    // creator), which the sender's load does too, at four times the cost.
    if (length > dcmfile::kMaxReadLength) bytes += uint64_t{3} * length;
    if (bytes > kMaxSendBytes) {
      return Unsupportedf("DICOM demasiado grande: enviarlo ocuparía más de %d bytes de memoria", kMaxSendBytes);
    }
  }
  return {};
}

base::Error Mismatch(std::string_view meta_name, const std::string& meta_value,
                     std::string_view ds_name, const std::string& ds_value) {
  return Unsupportedf("%s %q distinto de %s %q", meta_name, meta_value, ds_name, ds_value);
}

base::Expected<Info> ReadFile(const std::string& path, bool quick_check) {
  if (auto ready = DCMTKReady(); ready.failed()) return base::Fail(ready);

  // Open and read failures are not a verdict on the content.
  base::Expected<bool> marked = ProbeDICOM(path);
  if (!marked) return base::Fail(marked.error());
  if (!*marked) return base::Fail(Unreadable("falta \"DICM\" en la posición 128"));
  QuickLook look;
  if (quick_check) {
    look = QuickCheck(path);
    if (look.refusal.failed()) return base::Fail(look.refusal);
  }

  auto loaded = dcmfile::Load(path, dcmfile::kMaxReadLength);
  if (!loaded) {
    if (!loaded.error().Is(base::ErrorKind::kUnsupported)) return base::Fail(loaded.error());
    // A file that went away or stopped reading meanwhile is no verdict either.
    if (auto again = ProbeDICOM(path); !again) return base::Fail(again.error());
    // A fault of the file meta group says more than the toolkit's "header missing".
    if (look.meta.seen) {
      if (auto err = JudgeMeta(look.meta); err.failed()) return base::Fail(err);
    }
    return base::Fail(Unreadable(loaded.error().text()));
  }
  // The reader process ends as soon as it has answered: what the toolkit
  // built goes with it, never freed (freeing recurses as reading did).
  DcmFileFormat& ff = *loaded->release();
  DcmMetaInfo& meta = *ff.getMetaInfo();
  DcmDataset& ds = *ff.getDataset();

  if (auto err = JudgeMeta(FactsOf(meta)); err.failed()) return base::Fail(err);
  // A deflated data set is refused as compressed, before what is in it.
  const std::string syntax = str(meta, DCM_TransferSyntaxUID);
  if (DcmXfer(syntax.c_str()).getStreamCompression() != ESC_none) {
    return base::Fail(Unsupportedf("DICOM comprimido (%s) aún no se envía", syntax));
  }
  if (auto err = JudgeBuilt(ff); err.failed()) return base::Fail(err);
  if (auto err = CheckCharacterSet(ds); err.failed()) return base::Fail(err);
  // The store carries this data set as it was read here: a meta group
  // length that took it, or part of it, into the file meta group leaves it
  // without what the receiver needs.
  if (ds.card() == 0) return base::Fail(Unreadable("conjunto de datos vacío"));

  Info info;
  info.StudyUID = str(ds, DCM_StudyInstanceUID);
  info.SOPUID = str(ds, DCM_SOPInstanceUID);
  info.SOPClassUID = str(meta, DCM_MediaStorageSOPClassUID);
  info.TransferSyntax = syntax;
  const std::string sop_class = str(ds, DCM_SOPClassUID);

  if (info.StudyUID.empty() || info.SOPUID.empty() || info.SOPClassUID.empty() || sop_class.empty()) {
    return base::Fail(Unsupportedf("le faltan StudyInstanceUID, SOPInstanceUID o SOPClassUID"));
  }
  if (!Contains(acceptedSyntaxes, info.TransferSyntax)) {
    return base::Fail(Unsupportedf("DICOM comprimido (%s) aún no se envía", info.TransferSyntax));
  }
  // The sender announces the meta group's class and instance; a receiver
  // refuses a store whose data set says otherwise.
  const std::string media_instance = str(meta, DCM_MediaStorageSOPInstanceUID);
  if (media_instance != info.SOPUID) {
    return base::Fail(Mismatch("MediaStorageSOPInstanceUID", media_instance, "SOPInstanceUID",
                               info.SOPUID));
  }
  if (sop_class != info.SOPClassUID) {
    return base::Fail(Mismatch("MediaStorageSOPClassUID", info.SOPClassUID, "SOPClassUID", sop_class));
  }
  return info;
}

}  // namespace

base::Error JudgeMeta(const MetaFacts& meta) {
  if (!meta.group_length_first) return Unreadable("el grupo de cabecera no empieza por (0002,0000)");
  if (!meta.has_syntax) return Unreadable("falta TransferSyntaxUID (0002,0010)");
  if (meta.syntax_length > dcmfile::kMaxReadLength) {
    return Unreadable(base::Sprintf("TransferSyntaxUID (0002,0010) demasiado largo (%d bytes)",
                                    static_cast<unsigned long long>(meta.syntax_length)));
  }
  if (meta.syntax.empty()) return Unreadable("TransferSyntaxUID (0002,0010) vacío");
  if (DcmXfer(meta.syntax.c_str()).getXfer() == EXS_Unknown) {
    return Unreadable(base::Sprintf("TransferSyntaxUID desconocido %q", meta.syntax));
  }
  return {};
}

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

base::Expected<Info> ReadAndJudge(const std::string& path, bool quick_check) {
  try {
    return ReadFile(path, quick_check);
  } catch (const std::bad_alloc&) {
    return base::Fail(Unreadable("sin memoria"));
  } catch (const std::exception& e) {
    return base::Fail(Unreadable(e.what()));
  } catch (...) {
    return base::Fail(Unreadable("error interno del lector"));
  }
}

base::Expected<Info> InspectWith(const std::string& path, const ReaderRun& run) {
  std::vector<std::string> args{path};
  if (!run.quick_check) args.emplace_back(kWithoutQuickCheck);
  auto end = sys::RunSelf(std::string(kReaderVariable), "1", args, run.limits);
  // No reader at all says nothing of the file: it is offered again.
  if (!end) return base::Fail(end.error());
  if (end->exited && end->code == 0) {
    if (auto answer = DecodeAnswer(end->out)) return std::move(*answer);
    return base::Fail(Unreadable("el lector no dio una respuesta válida"));
  }
  // Whatever ended the reader (a crash, its time or memory limit), it met it
  // in this file: refused for good, tried once.
  return base::Fail(Unreadable(end->how));
}

base::Expected<Info> Inspect(const std::string& path) { return InspectWith(path, ReaderRun{}); }

}  // namespace vestrano::dicomimg
