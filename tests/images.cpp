/*
 * Builds made-up captures in memory for the end-to-end tests. MakeJPEG feeds libjpeg one scanline
 * at a time into a memory buffer, and MakeBMP writes the BMP headers and padded rows by hand. Both
 * take every pixel from Pixel, so the same size and seed always give the same bytes. WriteBytes
 * puts either result on disk.
 */
#include "tests/images.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include <jpeglib.h>

namespace vestrano::e2e {

namespace {

// One pixel of the pattern: diagonal stripes over a gradient.
void Pixel(int x, int y, int seed, unsigned char rgb[3]) {
  // Red climbs across x and wraps at 256, green does the same down y, and the seed shifts both, so
  // different seeds differ at the same pixel. Example: x=64, seed 1 gives 255 + 37 = 292, masked
  // to 36. Blue switches between 40 and 200 in diagonal bands 8 pixels wide, plus seed % 16.
  rgb[0] = static_cast<unsigned char>((x * 255 / 64 + seed * 37) & 0xFF);
  rgb[1] = static_cast<unsigned char>((y * 255 / 48 + seed * 91) & 0xFF);
  rgb[2] = static_cast<unsigned char>((((x + y) / 8) % 2 ? 200 : 40) + seed % 16);
}

// Puts the low byte first, as the BMP header fields are little endian.
void PutLE16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

void PutLE32(std::string& s, uint32_t v) {
  PutLE16(s, static_cast<uint16_t>(v & 0xFFFF));
  PutLE16(s, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string MakeJPEG(int width, int height, int seed, bool colour, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // libjpeg allocates and grows out itself, and out and out_size are final only after
  // jpeg_finish_compress, so the copy into a string comes after that call.
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = colour ? 3 : 1;
  c.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  // jpeg_set_defaults reads in_color_space and input_components, so those two must be set before
  // it. jpeg_set_quality then replaces the default quantisation tables.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // One row buffer is reused for every scanline, with 3 bytes per pixel in colour and 1 in grey.
  std::vector<unsigned char> row(static_cast<size_t>(width) * (colour ? 3 : 1));
  while (c.next_scanline < c.image_height) {
    int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      unsigned char rgb[3];
      Pixel(x, y, seed, rgb);
      if (colour) {
        row[3 * x] = rgb[0], row[3 * x + 1] = rgb[1], row[3 * x + 2] = rgb[2];
      } else {
        // Grey is the plain mean of the three channels, e.g. (36 + 91 + 41) / 3 = 56.
        row[x] = static_cast<unsigned char>((rgb[0] + rgb[1] + rgb[2]) / 3);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&c);
  free(out);
  return bytes;
}

std::string MakeBMP(int width, int height, int seed) {
  // Each row is padded to a multiple of 4 bytes, so width 5 gives 15 bytes, rounded up to 16.
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t pixels = stride * static_cast<uint32_t>(height);
  std::string s = "BM";
  // The pixel data starts right after the 14-byte file header and the 40-byte info header because
  // there is no palette, so the file size is 54 + pixels.
  PutLE32(s, 14 + 40 + pixels);
  PutLE32(s, 0);
  PutLE32(s, 14 + 40);
  PutLE32(s, 40);
  PutLE32(s, static_cast<uint32_t>(width));
  PutLE32(s, static_cast<uint32_t>(height));  // positive: bottom-up
  PutLE16(s, 1);
  PutLE16(s, 24);
  PutLE32(s, 0);  // BI_RGB
  PutLE32(s, pixels);
  PutLE32(s, 2835);
  PutLE32(s, 2835);
  PutLE32(s, 0);
  PutLE32(s, 0);
  // With a positive height the first stored row is the bottom of the picture, so the loop starts
  // at y = height - 1.
  for (int y = height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < width; ++x) {
      unsigned char rgb[3];
      Pixel(x, y, seed, rgb);
      row += static_cast<char>(rgb[2]);  // stored blue, green, red
      row += static_cast<char>(rgb[1]);
      row += static_cast<char>(rgb[0]);
    }
    // Pads the row with zeros up to the stride computed above.
    row.resize(stride, '\0');
    s += row;
  }
  return s;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked after close, so a failed open, write or flush all return false.
  return out.good();
}

}  // namespace vestrano::e2e
