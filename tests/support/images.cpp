/*
 * Image encoders for the tests. Jpeg compresses caller-supplied pixel rows with libjpeg under
 * chosen options, and Bmp assembles a BMP from a header spec and rows already in stored form,
 * taking every header field as given. MakeJPEG and MakeBMP build the seeded made-up captures on
 * top of these two, using Pixel for the pattern.
 */
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>  // after <cstdio>

#include "tests/support/support.h"

namespace vestrano::testsupport {

std::string Jpeg(uint32_t width, uint32_t height, int components, const std::vector<uint8_t>& pixels,
                 JpegOptions o) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  // Any component count other than 1 or 3 is encoded as CMYK.
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  // These options go after jpeg_set_defaults, which would otherwise reset them.
  if (o.progressive) jpeg_simple_progression(&c);
  if (o.arithmetic) c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // pixels must hold width * height * components bytes, row after row. libjpeg takes non-const
    // rows but only reads them, hence the const_cast.
    JSAMPROW row = const_cast<JSAMPLE*>(pixels.data() + size_t{c.next_scanline} * width * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The memory destination buffer belongs to the caller. It outlives jpeg_destroy_compress and is
  // freed with std::free after the copy.
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

std::string Bmp(const BmpSpec& s, const std::vector<std::string>& stored_rows) {
  std::string info;
  PutLE32(info, s.info_len);
  PutLE32(info, static_cast<uint32_t>(s.width));
  PutLE32(info, static_cast<uint32_t>(s.height));
  PutLE16(info, s.planes);
  PutLE16(info, s.bpp);
  PutLE32(info, s.compression);
  PutLE32(info, s.image_size);
  PutLE32(info, 2835);
  PutLE32(info, 2835);
  PutLE32(info, 0);  // colours used
  PutLE32(info, 0);  // important colours
  // Masks are written only when info_len is over 40. The resize then pads with zeros or cuts to
  // info_len, so 12 keeps only the first 12 bytes.
  if (s.info_len > 40) {
    for (uint32_t m : s.masks) PutLE32(info, m);
  }
  info.resize(s.info_len, '\0');
  std::string pixels;
  for (const std::string& row : stored_rows) {
    pixels += row;
    // Each row is padded to a multiple of 4 bytes: a 15-byte row gets 1 zero and a 16-byte row
    // gets none.
    pixels.append((4 - row.size() % 4) % 4, '\0');
  }
  // The palette sits between the info header and the pixels. offset_delta moves the declared pixel
  // offset without moving any bytes.
  const uint32_t offset = static_cast<uint32_t>(14 + info.size() + s.palette.size() + s.offset_delta);
  std::string f = "BM";
  // The declared file size is offset plus pixels, so a nonzero offset_delta makes it differ from
  // the real length.
  PutLE32(f, static_cast<uint32_t>(offset + pixels.size()));
  PutLE32(f, 0);
  PutLE32(f, offset);
  return f + info + s.palette + pixels;
}

namespace {

// One pixel of the made-up captures: diagonal stripes over a gradient.
void Pixel(int x, int y, int seed, unsigned char rgb[3]) {
  rgb[0] = static_cast<unsigned char>((x * 255 / 64 + seed * 37) & 0xFF);
  rgb[1] = static_cast<unsigned char>((y * 255 / 48 + seed * 91) & 0xFF);
  rgb[2] = static_cast<unsigned char>((((x + y) / 8) % 2 ? 200 : 40) + seed % 16);
}

}  // namespace

std::string MakeJPEG(int width, int height, int seed, bool colour, int quality) {
  const int components = colour ? 3 : 1;
  auto sample = [&](uint32_t x, uint32_t y, int c) {
    unsigned char rgb[3];
    Pixel(static_cast<int>(x), static_cast<int>(y), seed, rgb);
    // Grey takes the plain mean of the three channels.
    return colour ? rgb[c] : static_cast<unsigned char>((rgb[0] + rgb[1] + rgb[2]) / 3);
  };
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  // Fill is given sample to supply each value of the width x height x components buffer.
  return Jpeg(w, h, components, Fill(w, h, components, sample), {.quality = quality});
}

std::string MakeBMP(int width, int height, int seed) {
  BmpSpec header;
  header.width = width;
  header.height = height;  // positive: bottom-up
  // Row stride padded to 4 bytes times height: width 5 gives 16 bytes per row.
  header.image_size = (static_cast<uint32_t>(width) * 3 + 3) / 4 * 4 * static_cast<uint32_t>(height);
  std::vector<std::string> rows;
  for (int y = height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      unsigned char rgb[3];
      Pixel(x, y, seed, rgb);
      row += static_cast<char>(rgb[2]);  // stored blue, green, red
      row += static_cast<char>(rgb[1]);
      row += static_cast<char>(rgb[0]);
    }
    // Rows are pushed in stored order, bottom row first.
    rows.push_back(std::move(row));
  }
  return Bmp(header, rows);
}

}  // namespace vestrano::testsupport
