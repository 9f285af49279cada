// Choosing the decoder by content, and turning a decoded image into 8-bit
// MONOCHROME2 or RGB samples.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {

// Picks a decoder from the data's first bytes, bounds an image's memory before any buffer exists,
// and turns decoded pixels into 8-bit samples. Sniff routes ProbeImage and decode to the JPEG or
// BMP code, and SizeAllowed and AllocPixels hold buffers under kMaxImageBytes. PixelLayout uses
// isGray to choose one gray sample or three RGB samples per pixel, and extractPixels needs that
// same layout. BytesPerPixel answers 1 for any model outside its switch.
size_t BytesPerPixel(Model m) {
  switch (m) {
    case Model::kGray8:
    case Model::kPaletted:
      return 1;
    case Model::kGray16:
      return 2;
    case Model::kRGB:
      return 3;
    case Model::kRGBX:
    case Model::kNRGBA:
      return 4;
  }
  return 1;
}

Format Sniff(std::string_view d) {
  // A JPEG starts with the FF D8 start-of-image marker, so two bytes are enough to tell.
  if (d.size() >= 2 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xD8) {
    return Format::kJPEG;
  }
  // BMP needs the "BM" signature and zero in the four reserved header bytes at offsets 6 to 9;
  // data shorter than 10 bytes is never taken as BMP.
  if (d.size() >= 10 && d[0] == 'B' && d[1] == 'M' && d[6] == 0 && d[7] == 0 && d[8] == 0 &&
      d[9] == 0) {
    return Format::kBMP;
  }
  return Format::kUnknown;
}

namespace {
constexpr const char* kUnknownFormat = "image: unknown format";
}

base::Expected<Header> ProbeImage(std::string_view data) {
  switch (Sniff(data)) {
    case Format::kJPEG:
      return ProbeJPEG(data);
    case Format::kBMP:
      return ProbeBMP(data);
    case Format::kUnknown:
      break;
  }
  return base::Fail(base::Error(kUnknownFormat));
}

base::Expected<Image> decode(std::string_view data) {
  switch (Sniff(data)) {
    case Format::kJPEG:
      return DecodeJPEG(data);
    case Format::kBMP:
      return DecodeBMP(data);
    case Format::kUnknown:
      break;
  }
  return base::Fail(base::Error(kUnknownFormat));
}

// Takes the larger of two sums: file, decoded image and decoder work together, or decoded image
// plus output. E.g. 100x50 pixels, 3 bytes per pixel, 3 samples, a 2000-byte file and 500 work
// bytes give max(17500, 30001) = 30001.
uint64_t PeakBytes(const Header& h, uint64_t file_bytes) {
  const uint64_t pixels = uint64_t{h.width} * h.height;
  const uint64_t decoded = pixels * h.bytes_per_pixel;
  const uint64_t output = pixels * h.samples + 1;
  return std::max(file_bytes + decoded + h.work_bytes, decoded + output);
}

bool SizeAllowed(const Header& h, uint64_t file_bytes) {
  // The && order means PeakBytes only runs once both sides are at most 65535, which keeps its
  // 64-bit products far from overflow.
  return h.width <= 65535 && h.height <= 65535 && PeakBytes(h, file_bytes) <= kMaxImageBytes;
}

std::unique_ptr<uint8_t[]> AllocPixels(uint64_t n) {
  // Null when n is over the limit, does not fit size_t on a 32-bit build, or the allocation fails;
  // a request for zero bytes still allocates one.
  if (n > kMaxImageBytes || n > SIZE_MAX) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(n ? n : 1)]);
}

namespace {

// The pixel at index i as premultiplied 8-bit R, G, B.
struct RGB {
  uint8_t r, g, b;
};
// Reads only the first byte of each two-byte gray sample, drops the fourth byte of RGBX, and
// premultiplies NRGBA colours by their alpha.
inline RGB At(const Image& img, size_t i) {
  const uint8_t* p = img.pix.get();
  switch (img.model) {
    case Model::kGray8:
      return {p[i], p[i], p[i]};
    case Model::kGray16:
      return {p[2 * i], p[2 * i], p[2 * i]};
    case Model::kPaletted: {
      const uint8_t* e = &img.palette[p[i] * 3];
      return {e[0], e[1], e[2]};
    }
    case Model::kRGB:
      return {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    case Model::kRGBX:
      return {p[4 * i], p[4 * i + 1], p[4 * i + 2]};
    case Model::kNRGBA: {
      const uint8_t a = p[4 * i + 3];
      return {Premultiply(p[4 * i], a), Premultiply(p[4 * i + 1], a), Premultiply(p[4 * i + 2], a)};
    }
  }
  return {0, 0, 0};
}

}  // namespace

bool isGray(const Image& img) {
  if (img.model == Model::kGray8 || img.model == Model::kGray16) return true;
  // Every other model must show R == G == B at every pixel; an image with zero pixels counts as
  // gray.
  const size_t n = size_t{img.width} * img.height;
  const uint8_t* p = img.pix.get();
  switch (img.model) {
    case Model::kRGB:
      for (size_t i = 0; i < n; ++i, p += 3) {
        if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    case Model::kRGBX:
      for (size_t i = 0; i < n; ++i, p += 4) {
        if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    // Paletted and NRGBA pixels go through At, so NRGBA is judged on premultiplied values.
    default:
      for (size_t i = 0; i < n; ++i) {
        const RGB c = At(img, i);
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
  }
}

Pixels PixelLayout(const Image& img) {
  Pixels l;
  const bool gray = isGray(img);
  l.samples = gray ? 1 : 3;
  l.photometric = gray ? "MONOCHROME2" : "RGB";
  l.size = uint64_t{img.width} * img.height * l.samples;
  return l;
}

// out must hold layout.size bytes, and layout must come from PixelLayout for this same img, since
// the one-sample path keeps only the red channel, which is right only where isGray found all three
// equal.
void extractPixels(const Image& img, const Pixels& layout, uint8_t* out) {
  const size_t n = size_t{img.width} * img.height;
  const uint8_t* p = img.pix.get();
  if (layout.samples == 1) {
    switch (img.model) {
      case Model::kGray8:
        std::memcpy(out, p, n);
        return;
      case Model::kRGB:
        for (size_t i = 0; i < n; ++i) out[i] = p[3 * i];
        return;
      default:
        for (size_t i = 0; i < n; ++i) out[i] = At(img, i).r;
        return;
    }
  }
  switch (img.model) {
    case Model::kRGB:
      std::memcpy(out, p, 3 * n);
      return;
    case Model::kRGBX:
      for (size_t i = 0; i < n; ++i, p += 4, out += 3) {
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
      }
      return;
    default:
      for (size_t i = 0; i < n; ++i, out += 3) {
        const RGB c = At(img, i);
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
      }
      return;
  }
}

}  // namespace vestrano::dicomimg
