// QuickCheck: the element structure of a DICOM file walked without keeping
// anything, in the reader process before the toolkit reads the file, so that
// what would cost the toolkit much time or memory is refused at once:
// sequences nested too deeply (the reader recurses once per level), too many
// elements, items and fragments (each one an object in memory), or elements
// so far out of order, or so many private ones, that placing them costs the
// reader time quadratic in their number. It only saves time: what it misses,
// the reader process's limits and the judgement of what the toolkit built
// still refuse.
//
// The walk follows the reader's own choices (the VR from the header or, for
// implicit VR, the data dictionary; a VR of SQ makes a sequence whatever the
// tag; undefined lengths; unknown VR read as implicit VR; a sequence ends when
// its items have reached or passed its length, or at a sequence delimiter
// even before that, an item at an item delimiter even before its length, and
// only an item's own length bounds the elements in it; a file meta group in
// whatever byte order and VR form it was written), and where a value could
// still be a sequence the reader knows and the walk does not (a private
// sequence in implicit VR), it looks inside too, then goes on at the value's
// end. Everything is counted wherever the walk went, also into values that
// then did not parse. What does not parse is left to the reader to report.
// The file is read through sys, as every file is.
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctag.h"
#include "dcmtk/dcmdata/dcvr.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/dcmfile/dcmfile.h"
#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"
#include "internal/sys/sys.h"

namespace vestrano::dicomimg {

namespace {

constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kUndefined = 0xFFFFFFFF;
constexpr uint32_t kPreambleAndMarker = 132;

struct Encoding {
  bool explicit_vr;
  bool big_endian;
};
constexpr Encoding kExplicitLE{true, false};
constexpr Encoding kImplicitLE{false, false};
constexpr Encoding kExplicitBE{true, true};

// How a walk of a data set, a sequence or an item ended.
enum class Stop { kEnd, kDelimiter, kBroken, kRefused };

// What the walks of one file met, against the reader's limits.
struct Budget {
  uint64_t objects = 0;  // elements and items
  uint64_t steps = 0;    // list positions the reader passes to place elements
  base::Error refusal;   // why the walk was refused
};

// Buffered reading of a sys file from a given offset, counting the position.
// A read error ends the stream like the end of the file. Several read one
// file one after the other: each seeks to where it starts before its first
// read, and none reads again once another has read.
class Source {
 public:
  Source(sys::Reader& in, uint64_t start, uint64_t size)
      : in_(in), buf_(64 * 1024), pos_(start), size_(size), seek_(true) {}

  uint64_t pos() const { return pos_; }
  bool AtEnd() { return !Fill(1); }

  bool Peek(uint8_t* out, size_t n, uint64_t limit) {
    if (limit != kNoEnd && pos_ + n > limit) return false;
    if (!Fill(n)) return false;
    std::memcpy(out, buf_.data() + head_, n);
    return true;
  }
  bool Read(uint8_t* out, size_t n, uint64_t limit) {
    if (!Peek(out, n, limit)) return false;
    head_ += n;
    pos_ += n;
    return true;
  }
  // Passes over n bytes; false when they run past limit or the file's end.
  bool Skip(uint64_t n, uint64_t limit) {
    if (limit != kNoEnd && (n > limit || pos_ > limit - n)) return false;
    if (n > size_ || pos_ > size_ - n) return false;
    return MoveTo(pos_ + n);
  }
  // Goes on reading at offset at, before or after the position; false past
  // the file's end.
  bool MoveTo(uint64_t at) {
    if (at > size_) return false;
    const uint64_t buffer_start = pos_ - head_;
    if (!seek_ && at >= buffer_start && at <= buffer_start + tail_) {
      head_ = static_cast<size_t>(at - buffer_start);
    } else {
      head_ = tail_ = 0;
      seek_ = true;
    }
    pos_ = at;
    return true;
  }

 private:
  // At least n (at most the buffer's size) bytes buffered, unless the file ends.
  bool Fill(size_t n) {
    if (tail_ - head_ >= n) return true;
    if (seek_) {
      if (in_.Seek(static_cast<int64_t>(pos_)).failed()) return false;
      seek_ = false;
    }
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
    while (tail_ < n) {
      auto got = in_.Read(reinterpret_cast<char*>(buf_.data()) + tail_, buf_.size() - tail_);
      if (!got || *got == 0) return false;
      tail_ += *got;
    }
    return true;
  }

  sys::Reader& in_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, tail_ = 0;
  uint64_t pos_;
  uint64_t size_;
  bool seek_;  // the file is not yet at pos_ + (tail_ - head_)
};

class Walker {
 public:
  Walker(Source& src, Budget& budget) : src_(src), budget_(budget) {}

  // What the walk of the file meta group saw.
  MetaFacts facts;
  std::optional<uint32_t> group_length;  // (0002,0000), when it opens the group
  bool first_element = true;

  // The elements of one data set, up to end (an item's defined end), or, with
  // end kNoEnd, up to an item delimiter or the end of the stream (top). No
  // value runs past limit. meta: only the group 0002 elements at the start.
  Stop DataSet(Encoding enc, uint64_t end, uint64_t limit, int depth, bool top, bool meta) {
    // The reader keeps each data set's elements in a list sorted by tag and
    // places every new one by walking back from the largest; a private element
    // looks its creator up in a list of the data set's creators.
    uint32_t largest = 0;
    uint64_t count = 0;
    uint64_t creators = 0;
    for (;;) {
      if (end != kNoEnd && src_.pos() >= end) return Stop::kEnd;
      if (top && src_.AtEnd()) return Stop::kEnd;
      uint8_t h[8];
      if (meta) {
        if (!src_.Peek(h, 2, limit)) return Stop::kEnd;
        if (U16(h, enc) != 0x0002) return Stop::kEnd;
      }
      if (!src_.Read(h, 8, limit)) return Stop::kBroken;
      const uint16_t group = U16(h, enc);
      const uint16_t element = U16(h + 2, enc);
      if (group == 0xFFFE) {
        if (element == 0xE00D && !top) return Stop::kDelimiter;
        return Stop::kBroken;
      }
      if (!Count(1)) return Stop::kRefused;
      const uint32_t tag = uint32_t{group} << 16 | element;
      uint64_t steps = 0;
      if (count > 0 && tag <= largest) {
        steps += count;
      } else {
        largest = tag;
      }
      ++count;
      if ((group & 1) != 0 && element >= 0x0010 && element <= 0x00FF) ++creators;
      if ((group & 1) != 0 && element >= 0x1000) steps += creators;
      if (!Spend(steps)) return Stop::kRefused;

      std::string vr;
      uint32_t length = 0;
      if (enc.explicit_vr) {
        vr.assign(reinterpret_cast<const char*>(h + 4), 2);
        if (DcmVR(vr.c_str()).usesExtendedLengthEncoding()) {
          uint8_t l[4];
          if (!src_.Read(l, 4, limit)) return Stop::kBroken;
          length = U32(l, enc);
        } else {
          length = U16(h + 6, enc);
        }
      } else {
        length = U32(h + 4, enc);
      }

      if (meta) {
        facts.seen = true;
        if (first_element) facts.group_length_first = group == 0x0002 && element == 0x0000;
        if (group == 0x0002 && element == 0x0010) {
          facts.has_syntax = true;
          facts.syntax_length = length;
        }
      }
      if (meta && first_element && group == 0x0002 && element == 0x0000 && length == 4) {
        uint8_t v[4];
        if (!src_.Read(v, 4, limit)) return Stop::kBroken;
        group_length = U32(v, enc);
        first_element = false;
        continue;
      }
      first_element = false;
      if (meta && group == 0x0002 && element == 0x0010 && length <= dcmfile::kMaxReadLength) {
        std::string v(length, '\0');
        if (!src_.Read(reinterpret_cast<uint8_t*>(v.data()), length, limit)) return Stop::kBroken;
        facts.syntax = std::string(TrimPadding(v));
        continue;
      }
      const Stop s = Value(enc, group, element, vr, length, limit, depth);
      if (s != Stop::kEnd) return s;
    }
  }

 private:
  static uint16_t U16(const uint8_t* p, Encoding enc) {
    return enc.big_endian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                          : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  static uint32_t U32(const uint8_t* p, Encoding enc) {
    return enc.big_endian ? uint32_t{U16(p, enc)} << 16 | U16(p + 2, enc)
                          : uint32_t{U16(p + 2, enc)} << 16 | U16(p, enc);
  }
  static std::string_view TrimPadding(std::string_view v) {
    while (!v.empty() && (v.back() == '\0' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  }

  bool Count(uint64_t objects) {
    budget_.objects += objects;
    if (budget_.objects <= kMaxElements) return true;
    budget_.refusal = Unsupportedf("DICOM ilegible: más de %d elementos", kMaxElements);
    return false;
  }
  bool Spend(uint64_t steps) {
    budget_.steps += steps;
    if (budget_.steps <= kMaxInsertSteps) return true;
    budget_.refusal = Unsupportedf("DICOM ilegible: demasiados elementos fuera de orden");
    return false;
  }

  // One element's value, the header read. The reader makes a sequence of a
  // value whose VR is SQ, whatever its tag, and of one of undefined length
  // that is neither pixel data nor OB/OW; one whose VR is unknown or UN it
  // reads as implicit VR.
  Stop Value(Encoding enc, uint16_t group, uint16_t element, const std::string& vr,
             uint32_t length, uint64_t limit, int depth) {
    const DcmEVR evr =
        enc.explicit_vr ? DcmVR(vr.c_str()).getEVR() : DcmTag(DcmTagKey(group, element)).getEVR();
    const bool unknown = evr == EVR_UN || evr == EVR_UNKNOWN || evr == EVR_UNKNOWN2B;
    const Encoding inner = enc.explicit_vr && unknown ? kImplicitLE : enc;
    if (length == kUndefined) {
      if (evr == EVR_SQ) return Sequence(inner, kNoEnd, depth);
      const bool pixels = (group == 0x7FE0 && element == 0x0010) ||
                          ((group & 0xFF00) == 0x6000 && element == 0x3000) || evr == EVR_OB ||
                          evr == EVR_OW || evr == EVR_ox;
      if (pixels) return Fragments(enc);
      return Sequence(inner, kNoEnd, depth);
    }
    const uint64_t end = src_.pos() + length;
    if (limit != kNoEnd && end > limit) return Stop::kBroken;
    if (evr == EVR_SQ) {
      const Stop s = Sequence(inner, end, depth);
      // The reader reads on where the sequence ended: at a delimiter before
      // its declared end too, or past that end where its items ran over.
      if (s == Stop::kEnd || s == Stop::kRefused) return s;
      if (src_.pos() >= end) return Stop::kBroken;
      return src_.Skip(end - src_.pos(), limit) ? Stop::kEnd : Stop::kBroken;
    }
    if (length >= 8 && (unknown || !enc.explicit_vr)) {
      // A sequence the dictionary does not name here (a private one) may still
      // be read as one: look inside when the value opens with an item. The
      // reader may as well take the value as bytes: whatever the look found,
      // the walk goes on at the value's end.
      uint8_t p[4];
      if (src_.Peek(p, 4, end) && U16(p, inner) == 0xFFFE && U16(p + 2, inner) == 0xE000) {
        if (Sequence(inner, end, depth) == Stop::kRefused) return Stop::kRefused;
        return src_.MoveTo(end) ? Stop::kEnd : Stop::kBroken;
      }
    }
    return src_.Skip(end - src_.pos(), limit) ? Stop::kEnd : Stop::kBroken;
  }

  // The items of a sequence, up to its delimiter or, with a defined length,
  // until they reach or pass end or a delimiter comes first. Only an item's
  // own length bounds what it holds: neither the sequence's end nor the
  // file's stops the reader.
  Stop Sequence(Encoding enc, uint64_t end, int depth) {
    if (depth + 1 > kMaxNesting) {
      budget_.refusal =
          Unsupportedf("DICOM ilegible: secuencias anidadas a más de %d niveles", kMaxNesting);
      return Stop::kRefused;
    }
    for (;;) {
      if (end != kNoEnd && src_.pos() >= end) return Stop::kEnd;
      uint8_t h[8];
      if (!src_.Read(h, 8, kNoEnd)) return Stop::kBroken;
      const uint16_t group = U16(h, enc);
      const uint16_t element = U16(h + 2, enc);
      const uint32_t length = U32(h + 4, enc);
      if (group == 0xFFFE && element == 0xE0DD) return Stop::kEnd;
      if (group != 0xFFFE || element != 0xE000) return Stop::kBroken;
      if (!Count(1)) return Stop::kRefused;
      if (length == kUndefined) {
        const Stop s = DataSet(enc, kNoEnd, kNoEnd, depth + 1, false, false);
        if (s != Stop::kDelimiter) return s == Stop::kRefused ? s : Stop::kBroken;
        continue;
      }
      const uint64_t item_end = src_.pos() + length;
      const Stop s = DataSet(enc, item_end, item_end, depth + 1, false, false);
      if (s == Stop::kRefused) return s;
      // An item delimiter ends the item there; the next item follows it.
      if (s == Stop::kDelimiter) continue;
      if (src_.pos() < item_end && !src_.Skip(item_end - src_.pos(), kNoEnd)) return Stop::kBroken;
    }
  }

  // Encapsulated pixel data: items of raw bytes up to the sequence delimiter.
  Stop Fragments(Encoding enc) {
    for (;;) {
      uint8_t h[8];
      if (!src_.Read(h, 8, kNoEnd)) return Stop::kBroken;
      const uint16_t group = U16(h, enc);
      const uint16_t element = U16(h + 2, enc);
      const uint32_t length = U32(h + 4, enc);
      if (group == 0xFFFE && element == 0xE0DD) return Stop::kEnd;
      if (group != 0xFFFE || element != 0xE000 || length == kUndefined) return Stop::kBroken;
      if (!Count(1)) return Stop::kRefused;
      if (!src_.Skip(length, kNoEnd)) return Stop::kBroken;
    }
  }

  Source& src_;
  Budget& budget_;
};

// Walks elements from offset in enc, up to length bytes (kNoEnd: to the end
// of the file).
Stop WalkFrom(sys::Reader& in, uint64_t size, uint64_t offset, Encoding enc, uint64_t length,
              Budget& budget) {
  Source src(in, offset, size);
  Walker w(src, budget);
  const uint64_t end = length == kNoEnd ? kNoEnd : offset + length;
  return w.DataSet(enc, end, end, 0, true, false);
}

// Walks the data set that starts at offset in the encoding of syntax. A
// deflated one is left to the reader (which inflates it within the reader
// process's limits): not walked.
Stop WalkDataSet(sys::Reader& in, uint64_t size, uint64_t offset, const std::string& syntax,
                 Budget& budget) {
  const DcmXfer xfer(syntax.c_str());
  if (xfer.getXfer() == EXS_Unknown) return Stop::kEnd;  // the reader refuses the file anyway
  if (xfer.getStreamCompression() != ESC_none) return Stop::kEnd;
  return WalkFrom(in, size, offset, Encoding{xfer.isExplicitVR(), xfer.isBigEndian()}, kNoEnd, budget);
}

// The encoding the reader finds the file meta group in: by the byte order of
// its first group number, explicit VR when a VR follows the tag.
Encoding MetaEncoding(sys::Reader& in, uint64_t size) {
  Source src(in, kPreambleAndMarker, size);
  uint8_t h[6];
  if (!src.Peek(h, sizeof h, kNoEnd)) return kExplicitLE;
  const bool big_endian = h[0] == 0x00 && h[1] == 0x02;
  const char vr[3] = {static_cast<char>(h[4]), static_cast<char>(h[5]), '\0'};
  const bool explicit_vr = DcmVR(vr).isStandard();
  if (big_endian) return explicit_vr ? kExplicitBE : Encoding{false, true};
  return explicit_vr ? kExplicitLE : kImplicitLE;
}

}  // namespace

QuickLook QuickCheck(const std::string& path) {
  QuickLook look;
  auto in = sys::Reader::Open(path);
  if (!in) return look;  // the reader reports it
  auto size = in->Size();
  if (!size || *size < 0) return look;
  const auto file_size = static_cast<uint64_t>(*size);

  const Encoding meta_enc = MetaEncoding(*in, file_size);
  Budget budget;
  Source src(*in, kPreambleAndMarker, file_size);
  Walker meta(src, budget);
  const Stop walked = meta.DataSet(meta_enc, kNoEnd, kNoEnd, 0, true, true);
  look.meta = meta.facts;
  if (walked == Stop::kRefused) {
    look.refusal = budget.refusal;
    return look;
  }

  // The data set follows the group 0002 elements, or, when the group length
  // says otherwise, where it says: walk from both, and what a longer group
  // length takes into the file meta group as that group is read.
  const uint64_t after_run = src.pos();
  std::vector<uint64_t> starts{after_run};
  if (meta.group_length) {
    const uint64_t by_length = kPreambleAndMarker + 12 + uint64_t{*meta.group_length};
    if (by_length != after_run) starts.push_back(by_length);
    if (by_length > after_run &&
        WalkFrom(*in, file_size, after_run, meta_enc, by_length - after_run, budget) == Stop::kRefused) {
      look.refusal = budget.refusal;
      return look;
    }
  }
  for (const uint64_t start : starts) {
    if (WalkDataSet(*in, file_size, start, meta.facts.syntax, budget) == Stop::kRefused) {
      look.refusal = budget.refusal;
      return look;
    }
  }
  return look;
}

}  // namespace vestrano::dicomimg
