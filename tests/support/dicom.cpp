#include <stdexcept>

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
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 2654435761u >> 7);
  ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  OFCondition c = ff.saveFile(path.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) throw std::runtime_error(std::string("saveFile: ") + c.text());
}

namespace {

std::string Canonical(DcmDataset& ds) {
  TempDir t;
  std::string p = t.Join("c.dcm");
  OFCondition c = ds.saveFile(p.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) return std::string("canonical: ") + c.text();
  return ReadAll(p);
}

}  // namespace

std::string CanonicalFile(const std::string& path) {
  DcmFileFormat ff;
  OFCondition c = ff.loadFile(path.c_str());
  if (c.bad()) return std::string("load: ") + c.text();
  return Canonical(*ff.getDataset());
}

std::string CanonicalBytes(const std::string& bytes, const std::string& transfer_syntax) {
  DcmDataset ds;
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
  in.setEos();
  ds.transferInit();
  OFCondition c = ds.read(in, DcmXfer(transfer_syntax.c_str()).getXfer());
  ds.transferEnd();
  if (c.bad()) return std::string("read: ") + c.text();
  return Canonical(ds);
}

}  // namespace vestrano::testsupport
