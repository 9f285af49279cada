// Reframer: cuts P-DATA-TF PDUs longer than DCMTK takes into several shorter ones.
#include <algorithm>
#include <cstring>

#include "internal/send/link.h"

namespace vestrano::send {

namespace {

// The P-DATA-TF PDU type; only these PDUs are ever held and cut.
constexpr unsigned char kPData = 0x04;
constexpr size_t kHead = 6;      // PDU header: type, reserved, length (4)
constexpr size_t kPDVHead = 6;   // PDV item: length (4), context ID, message control header
// The bit of the message control header that marks a PDV's final fragment.
constexpr unsigned char kLastFragment = 0x02;

uint32_t BE32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Whether the PDV items of body fill it exactly.
bool WellFormed(const char* body, size_t n) {
  // Each item needs its 6-byte header and a length of at least 2 (context ID and control byte)
  // that fits. Example: a 14-byte body whose first item has length 8 ends it at byte 12, leaving 2
  // bytes, so it fails.
  if (n == 0) return false;
  for (size_t at = 0; at < n;) {
    if (n - at < kPDVHead) return false;
    const uint32_t len = BE32(body + at);
    if (len < 2 || len > n - at - 4) return false;
    at += 4 + len;
  }
  return true;
}

}  // namespace

// Input may split anywhere, even inside a header. Each PDU's header is gathered first; then its
// body either passes through or is held whole and cut once complete.
void Reframer::Put(const char* data, size_t n) {
  while (n > 0) {
    size_t take;
    if (holding_) {
      take = std::min(left_, n);
      held_.append(data, take);
      left_ -= take;
      if (left_ == 0) Cut();
    } else if (head_.size() < kHead || left_ == 0) {
      // A complete header here belongs to a PDU whose body has passed, which a zero-length body
      // does at once.
      if (head_.size() == kHead) head_.clear();
      take = std::min(kHead - head_.size(), n);
      head_.append(data, take);
      if (head_.size() == kHead) {
        left_ = BE32(head_.data() + 2);
        if (static_cast<unsigned char>(head_[0]) == kPData && left_ > limit_ && left_ <= announced_) {
          holding_ = true;
          held_ = head_;
          held_.reserve(kHead + left_);
        } else {
          out_ += head_;
        }
      }
    } else {
      take = std::min(left_, n);
      out_.append(data, take);
      left_ -= take;
    }
    data += take;
    n -= take;
  }
}

// Example: with limit 100 and one PDV of 250 data bytes, the pieces carry 94, 94 and 62 bytes,
// each in its own PDU, and only the last keeps the last-fragment bit.
void Reframer::Cut() {
  holding_ = false;
  head_.clear();
  const char* body = held_.data() + kHead;
  const size_t n = held_.size() - kHead;
  if (!WellFormed(body, n)) {
    out_ += held_;
    held_.clear();
    return;
  }
  size_t pdu = out_.size();  // where the PDU being written starts in out_
  // Each new PDU copies the held header, and close later overwrites its length field.
  auto open = [&] {
    pdu = out_.size();
    out_.append(held_, 0, kHead);
  };
  auto close = [&] { PutBE32(out_.data() + pdu + 2, static_cast<uint32_t>(out_.size() - pdu - kHead)); };
  open();
  for (size_t at = 0; at < n;) {
    const size_t len = BE32(body + at) - 2;
    const char context = body[at + 4];
    const auto control = static_cast<unsigned char>(body[at + 5]);
    const char* data = body + at + kPDVHead;
    size_t done = 0;
    do {
      size_t used = out_.size() - pdu - kHead;
      // A new PDU starts when the current one cannot take a PDV header plus one data byte. limit
      // >= 7 keeps the subtraction below from underflowing.
      if (limit_ - used < kPDVHead + (len > done ? 1 : 0)) {
        close();
        open();
        used = 0;
      }
      const size_t take = std::min(len - done, limit_ - used - kPDVHead);
      const bool end = done + take == len;
      char item[kPDVHead];
      PutBE32(item, static_cast<uint32_t>(take + 2));
      item[4] = context;
      item[5] = static_cast<char>(end ? control : control & ~kLastFragment);
      out_.append(item, kPDVHead);
      out_.append(data + done, take);
      done += take;
    } while (done < len);
    at += kPDVHead + len;
  }
  close();
  held_.clear();
  // Releases the held buffer, which may have grown to announced bytes.
  held_.shrink_to_fit();
}

size_t Reframer::Get(char* out, size_t n) {
  const size_t take = std::min(n, out_.size() - at_);
  std::memcpy(out, out_.data() + at_, take);
  at_ += take;
  // Resetting drained output keeps out_ from growing across PDUs.
  if (at_ == out_.size()) {
    out_.clear();
    at_ = 0;
  }
  return take;
}

// Held or partly gathered bytes pass unchanged, since a complete unheld header already went to
// out_.
void Reframer::Flush() {
  if (holding_) {
    out_ += held_;
    held_.clear();
    holding_ = false;
  } else if (head_.size() < kHead) {
    out_ += head_;
  }
  head_.clear();
  left_ = 0;
}

}  // namespace vestrano::send
