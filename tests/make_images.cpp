// e2e-images DIR KIND COUNT [WIDTH HEIGHT]: writes COUNT made-up captures into
// DIR for the demo and the benchmark. KIND is "jpg" (colour JPEG), "gris"
// (grey JPEG), "bmp" (24-bit BMP) or "dcm" (a small DICOM file with a new SOP
// Instance UID). Files are named KIND-0001.ext, ...; the same arguments give
// the same image contents.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "tests/support/support.h"

int main(int argc, char** argv) {
  using namespace vestrano::testsupport;
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "uso: %s CARPETA jpg|gris|bmp|dcm CANTIDAD [ANCHO ALTO]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], kind = argv[2];
  const int count = std::atoi(argv[3]);
  const int width = argc == 6 ? std::atoi(argv[4]) : 640;
  const int height = argc == 6 ? std::atoi(argv[5]) : 480;
  if (count < 0 || width < 1 || height < 1 || width > 65535 || height > 65535) {
    std::fprintf(stderr, "%s: cantidad o tamaño fuera de rango\n", argv[0]);
    return 2;
  }
  for (int i = 1; i <= count; ++i) {
    char name[32];
    const char* ext = kind == "bmp" ? "bmp" : kind == "dcm" ? "dcm" : "jpg";
    std::snprintf(name, sizeof name, "%s-%04d.%s", kind.c_str(), i, ext);
    const std::string path = dir + "/" + name;
    bool ok = false;
    if (kind == "jpg" || kind == "gris") {
      ok = WriteBytes(path, MakeJPEG(width, height, i, kind == "jpg"));
    } else if (kind == "bmp") {
      ok = WriteBytes(path, MakeBMP(width, height, i));
    } else if (kind == "dcm") {
      char uid[100];
      WriteDICOM(path, kSecondaryCapture, dcmGenerateUniqueIdentifier(uid));
      ok = true;
    } else {
      std::fprintf(stderr, "%s: tipo desconocido %s\n", argv[0], kind.c_str());
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: no se pudo escribir %s\n", argv[0], path.c_str());
      return 1;
    }
  }
  return 0;
}
