// BMP: a decoder of our own for exactly what the consoles write. A 14-byte
// file header, an information header of 40, 108 or 124 bytes, one plane, no
// compression (bit fields with the standard masks count as none), 8 bits
// with a 256-entry palette, 24 bits, or 32 bits (the fourth byte is alpha
// only with a 108- or 124-byte header); rows bottom-up, or top-down when the
// height is negative. Everything else is "bmp: unsupported BMP image".
#include <cstring>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {

namespace {

constexpr const char* kUnsupportedBMP = "bmp: unsupported BMP image";
constexpr const char* kUnexpectedEOF = "unexpected EOF";
constexpr uint32_t kFileHeaderLen = 14;

uint32_t U16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8;
}
uint32_t U32(std::string_view d, size_t at) { return U16(d, at) | U16(d, at + 2) << 16; }

struct Layout {
  Header header;
  bool top_down = false;
  uint32_t bpp = 0;
  uint32_t offset = 0;
  bool alpha = false;
  uint64_t stride = 0;  // bytes per stored row, padded to four
};

base::Expected<Layout> Parse(std::string_view d) {
  auto fail = [](const char* why) { return base::Fail(base::Error(why)); };
  if (d.size() < kFileHeaderLen + 4) return fail(kUnexpectedEOF);
  if (d[0] != 'B' || d[1] != 'M') return fail(kUnsupportedBMP);
  Layout l;
  l.offset = U32(d, 10);
  const uint32_t info_len = U32(d, 14);
  if (info_len != 40 && info_len != 108 && info_len != 124) return fail(kUnsupportedBMP);
  if (d.size() < kFileHeaderLen + info_len) return fail(kUnexpectedEOF);

  const int64_t width = static_cast<int32_t>(U32(d, 18));
  int64_t height = static_cast<int32_t>(U32(d, 22));
  if (height < 0) {
    l.top_down = true;
    height = -height;
  }
  // An empty image would give Rows or Columns 0 and no Pixel Data.
  if (width <= 0 || height == 0) return fail(kUnsupportedBMP);

  const uint32_t planes = U16(d, 26);
  l.bpp = U16(d, 28);
  uint32_t compression = U32(d, 30);
  // Bit fields that merely restate the uncompressed layout.
  if (compression == 3 && info_len > 40 && U32(d, 54) == 0x00FF0000 && U32(d, 58) == 0x0000FF00 &&
      U32(d, 62) == 0x000000FF && U32(d, 66) == 0xFF000000) {
    compression = 0;
  }
  if (planes != 1 || compression != 0) return fail(kUnsupportedBMP);

  switch (l.bpp) {
    case 8:
      if (l.offset != kFileHeaderLen + info_len + 256 * 4) return fail(kUnsupportedBMP);
      if (d.size() < l.offset) return fail(kUnexpectedEOF);
      l.header.bytes_per_pixel = 1;
      // One sample per pixel only when every entry of the palette is gray.
      for (uint32_t at = l.offset - 256 * 4; at < l.offset; at += 4) {
        if (d[at] != d[at + 1] || d[at + 1] != d[at + 2]) l.header.samples = 3;
      }
      break;
    case 24:
      if (l.offset != kFileHeaderLen + info_len) return fail(kUnsupportedBMP);
      l.header.bytes_per_pixel = 3;
      l.header.samples = 3;
      break;
    case 32:
      if (l.offset != kFileHeaderLen + info_len) return fail(kUnsupportedBMP);
      l.alpha = info_len > 40;
      l.header.bytes_per_pixel = 4;
      l.header.samples = 3;
      break;
    default:
      return fail(kUnsupportedBMP);
  }
  l.header.width = static_cast<uint32_t>(width);
  l.header.height = static_cast<uint32_t>(height);
  l.stride = (static_cast<uint64_t>(width) * l.bpp / 8 + 3) & ~uint64_t{3};
  return l;
}

}  // namespace

base::Expected<Header> ProbeBMP(std::string_view data) {
  auto l = Parse(data);
  if (!l) return base::Fail(l.error());
  return l->header;
}

base::Expected<Image> DecodeBMP(std::string_view data) {
  auto parsed = Parse(data);
  if (!parsed) return base::Fail(parsed.error());
  const Layout& l = *parsed;
  const uint32_t w = l.header.width;
  const uint32_t h = l.header.height;
  // Every row must be there before a pixel buffer is made for them.
  if (data.size() < l.offset || (data.size() - l.offset) / l.stride < h) {
    return base::Fail(base::Error(kUnexpectedEOF));
  }
  if (!SizeAllowed(l.header, data.size())) return base::Fail(NoMemory());

  Image img;
  img.width = w;
  img.height = h;
  img.pix = AllocPixels(uint64_t{w} * h * l.header.bytes_per_pixel);
  if (!img.pix) return base::Fail(NoMemory());

  const auto* base = reinterpret_cast<const uint8_t*>(data.data()) + l.offset;
  const size_t out_stride = size_t{w} * l.header.bytes_per_pixel;
  uint8_t any_alpha = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = base + l.stride * (l.top_down ? y : h - 1 - y);
    uint8_t* out = img.pix.get() + out_stride * y;
    switch (l.bpp) {
      case 8:
        std::memcpy(out, in, w);
        break;
      case 24:
        for (uint32_t x = 0; x < w; ++x, in += 3, out += 3) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
        }
        break;
      case 32:
        for (uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
          out[3] = in[3];
          any_alpha |= in[3];
        }
        break;
    }
  }

  switch (l.bpp) {
    case 8: {
      img.model = Model::kPaletted;
      const auto* pal = reinterpret_cast<const uint8_t*>(data.data()) + l.offset - 256 * 4;
      for (int i = 0; i < 256; ++i) {
        img.palette[i * 3 + 0] = pal[i * 4 + 2];
        img.palette[i * 3 + 1] = pal[i * 4 + 1];
        img.palette[i * 3 + 2] = pal[i * 4 + 0];
      }
      break;
    }
    case 24:
      img.model = Model::kRGB;
      break;
    default:
      // Writers that leave the fourth byte at 0 everywhere mean no alpha at
      // all: such an image is opaque, not black.
      img.model = l.alpha && any_alpha != 0 ? Model::kNRGBA : Model::kRGBX;
      break;
  }
  return img;
}

}  // namespace vestrano::dicomimg
