// JPEG through libjpeg-turbo, held to Huffman-coded baseline, extended
// sequential and progressive images of 8-bit precision with 1, 3 or 4
// components. Every corrupt-data warning of the library ends the decode: a
// damaged capture is refused, never delivered grey-filled. A JPEG of more
// than kMaxJPEGScans scans is refused from its markers, none decoded.
//
// libjpeg reports errors by longjmp. Only Run holds the setjmp, and nothing
// with a destructor lives in the frames a jump crosses (libjpeg's own C code).
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <climits>

#include <jpeglib.h>
#include <jerror.h>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"

namespace vestrano::dicomimg {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void Fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (level -1) about the data are as fatal as errors, those of a
// corrupt progression among them (a scan that sends bits of coefficients
// again); trace messages are dropped, and nothing is ever printed.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;  // about markers, not data
  Fail(cinfo);
}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
};

// The failure for what libjpeg stopped at.
base::Error Describe(const Decoder& d) {
  const jpeg_error_mgr& e = d.err.pub;
  switch (e.msg_code) {
    case JERR_SOF_UNSUPPORTED:
    case JERR_UNKNOWN_MARKER: {
      const int marker = e.msg_parm.i[0];
      if (marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF) {
        return base::Error("unsupported JPEG feature: lossless");
      }
      if (marker == 0xC5 || marker == 0xC6 || marker == 0xCD || marker == 0xCE ||
          marker == 0xDE || marker == 0xDF) {
        return base::Error("unsupported JPEG feature: hierarchical");
      }
      if (e.msg_code == JERR_SOF_UNSUPPORTED) {
        return base::Error(std::string("unsupported JPEG feature: ") + d.err.message);
      }
      return base::Error(std::string("invalid JPEG format: ") + d.err.message);
    }
    case JERR_BAD_PRECISION:
      return base::Error("unsupported JPEG feature: " + std::to_string(e.msg_parm.i[0]) +
                         "-bit precision");
    case JERR_ARITH_NOTIMPL:
      return base::Error("unsupported JPEG feature: arithmetic coding");
    case JERR_IMAGE_TOO_BIG:
      return base::Error(std::string("unsupported JPEG feature: ") + d.err.message);
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
      return NoMemory();
    default:
      return base::Error(std::string("invalid JPEG format: ") + d.err.message);
  }
}

// CMYK as libjpeg gives it to R, G, B. Adobe's writers store the inks
// inverted (255 = no ink), as nearly every 4-component JPEG does.
void CMYKRowToRGB(const JSAMPLE* in, uint8_t* out, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    uint32_t c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = static_cast<uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

// The scans of a JPEG, counted from its markers as libjpeg finds them,
// without decoding any: marker segments are skipped by their length, a
// scan's entropy-coded data up to the first FF that is neither a stuffed
// FF 00, a fill byte nor a restart marker. Counting ends at EOI or where the
// data stops making sense; what follows is libjpeg's to judge.
uint64_t CountScans(std::string_view data) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  uint64_t scans = 0;
  size_t i = 2;  // after SOI
  while (i + 1 < data.size()) {
    if (byte(i) != 0xFF) return scans;
    while (i + 1 < data.size() && byte(i + 1) == 0xFF) ++i;  // fill bytes
    if (i + 1 >= data.size()) return scans;
    const uint8_t marker = byte(i + 1);
    if (marker == 0xD9) return scans;  // EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // TEM, RSTn: no length
      i += 2;
      continue;
    }
    if (i + 3 >= data.size()) return scans;
    i += 2 + (size_t{byte(i + 2)} << 8 | byte(i + 3));
    if (marker != 0xDA) continue;
    ++scans;
    // The entropy-coded data, up to the next marker.
    while (i < data.size()) {
      const void* ff = std::memchr(data.data() + i, 0xFF, data.size() - i);
      if (ff == nullptr) return scans;
      i = static_cast<size_t>(static_cast<const char*>(ff) - data.data());
      size_t j = i + 1;
      while (j < data.size() && byte(j) == 0xFF) ++j;
      if (j >= data.size()) return scans;
      if (byte(j) != 0x00 && (byte(j) < 0xD0 || byte(j) > 0xD7)) {
        i = j - 1;  // the marker's own FF
        break;
      }
      i = j + 1;
    }
  }
  return scans;
}

enum class Outcome { kOK, kFailed, kUnsupported, kNoMemory, kTooManyScans };

// Reads the header and, unless header_only, the whole image into *img.
// A JPEG of more than kMaxJPEGScans scans (scans, counted beforehand) stops
// after its header with kTooManyScans. On kUnsupported, *why says what; on
// kFailed, Describe(d) does.
Outcome Run(Decoder& d, std::string_view data, uint64_t scans, bool header_only, Header* hdr,
            Image* img, const char** why) {
  if (setjmp(d.err.jump) != 0) return Outcome::kFailed;

  jpeg_create_decompress(&d.cinfo);
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  if (scans > static_cast<uint64_t>(kMaxJPEGScans)) return Outcome::kTooManyScans;

  if (d.cinfo.arith_code) {
    *why = "unsupported JPEG feature: arithmetic coding";
    return Outcome::kUnsupported;
  }
  const int components = d.cinfo.num_components;
  if (components != 1 && components != 3 && components != 4) {
    *why = components == 2 ? "unsupported JPEG feature: 2 components"
                           : "unsupported JPEG feature: number of components";
    return Outcome::kUnsupported;
  }
  hdr->width = d.cinfo.image_width;
  hdr->height = d.cinfo.image_height;
  hdr->bytes_per_pixel = components == 1 ? 1 : 3;
  hdr->samples = hdr->bytes_per_pixel;
  // A progressive image, or one whose components come in separate scans, is
  // decoded from a buffer of all its coefficients: 64 of 2 bytes per block.
  if (d.cinfo.progressive_mode || d.cinfo.comps_in_scan < components) {
    for (int i = 0; i < components; ++i) {
      const jpeg_component_info& c = d.cinfo.comp_info[i];
      const uint64_t across = c.width_in_blocks + static_cast<uint64_t>(c.h_samp_factor);
      const uint64_t down = c.height_in_blocks + static_cast<uint64_t>(c.v_samp_factor);
      hdr->work_bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
    }
  }
  if (header_only) return Outcome::kOK;
  if (!SizeAllowed(*hdr, data.size())) return Outcome::kNoMemory;
  // libjpeg's own buffers get what the budget leaves beside the file and the
  // decoded image; beyond it libjpeg stops (it has no backing store).
  const uint64_t decoded = uint64_t{hdr->width} * hdr->height * hdr->bytes_per_pixel;
  d.cinfo.mem->max_memory_to_use = static_cast<long>(
      std::min<uint64_t>(kMaxImageBytes - data.size() - decoded, static_cast<uint64_t>(LONG_MAX)));

  d.cinfo.out_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_start_decompress(&d.cinfo);

  const uint32_t width = d.cinfo.output_width;
  const uint32_t height = d.cinfo.output_height;
  const uint32_t out_bpp = components == 1 ? 1 : 3;
  img->model = components == 1 ? Model::kGray8 : Model::kRGB;
  img->width = width;
  img->height = height;
  img->pix = AllocPixels(uint64_t{width} * height * out_bpp);
  if (!img->pix) return Outcome::kNoMemory;

  const size_t stride = size_t{width} * out_bpp;
  if (components == 4) {
    const bool inverted = d.cinfo.saw_Adobe_marker;
    JSAMPARRAY row = (*d.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d.cinfo),
                                                  JPOOL_IMAGE, width * 4, 1);
    while (d.cinfo.output_scanline < height) {
      const uint32_t y = d.cinfo.output_scanline;
      if (jpeg_read_scanlines(&d.cinfo, row, 1) != 1) {
        *why = "invalid JPEG format: no scanline";
        return Outcome::kUnsupported;
      }
      CMYKRowToRGB(row[0], img->pix.get() + stride * y, width, inverted);
    }
  } else {
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    while (d.cinfo.output_scanline < height) {
      const uint32_t y = d.cinfo.output_scanline;
      const uint32_t n = std::min<uint32_t>(kBatch, height - y);
      for (uint32_t i = 0; i < n; ++i) rows[i] = img->pix.get() + stride * (y + i);
      if (jpeg_read_scanlines(&d.cinfo, rows, n) == 0) {
        *why = "invalid JPEG format: no scanline";
        return Outcome::kUnsupported;
      }
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return Outcome::kOK;
}

base::Expected<Header> Decode(std::string_view data, Image* img) {
  Decoder d;
  std::memset(&d, 0, sizeof d);
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = Fail;
  d.err.pub.emit_message = OnMessage;

  Header hdr;
  const char* why = "";
  const uint64_t scans = CountScans(data);
  const Outcome o = Run(d, data, scans, img == nullptr, &hdr, img, &why);
  base::Error failed;
  if (o == Outcome::kFailed) failed = Describe(d);
  jpeg_destroy_decompress(&d.cinfo);

  switch (o) {
    case Outcome::kOK:
      return hdr;
    case Outcome::kFailed:
      return base::Fail(failed);
    case Outcome::kNoMemory:
      return base::Fail(NoMemory());
    case Outcome::kTooManyScans:
      return base::Fail(base::Errorf("JPEG con %d barridos (más de %d)", scans, kMaxJPEGScans));
    case Outcome::kUnsupported:
      break;
  }
  return base::Fail(base::Error(why));
}

}  // namespace

base::Expected<Header> ProbeJPEG(std::string_view data) { return Decode(data, nullptr); }

base::Expected<Image> DecodeJPEG(std::string_view data) {
  Image img;
  auto hdr = Decode(data, &img);
  if (!hdr) return base::Fail(hdr.error());
  return img;
}

}  // namespace vestrano::dicomimg
