/*
 * Builds and reads the store's compact entries. Make sums the lengths of a record's texts,
 * allocates one block holding the Entry followed by those texts, and stores each length in len_,
 * so text() finds a text by adding up the lengths before it. A key of 64 lower-case hex digits is
 * packed into 32 bytes and its text left out of the block; key(), keyText() and compareKeys turn
 * it back into text where needed.
 */
#include "internal/state/entry.h"

#include <cstring>
#include <new>

namespace vestrano::state {
namespace {

// Upper-case digits give -1, so a key spelled in them stays unpacked and keeps its text.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void hex(const uint8_t* bytes, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
}

}  // namespace

void appendHex(std::string& out, const uint8_t (&bytes)[32]) {
  char buf[64];
  hex(bytes, buf);
  out.append(buf, 64);
}

// Packs only a text of exactly 64 lower-case hex digits; any other returns with packed false,
// though bytes may already hold the pairs before a bad digit.
Key::Key(std::string_view t) : text(t) {
  if (t.size() != 64) return;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(t[2 * i]), lo = nibble(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  packed = true;
}

int compareKeys(const Key& a, const Key& b) {
  // Lower-case hex digits order as the values they stand for, so two packed
  // keys order by their bytes exactly as by their texts.
  if (a.packed && b.packed) return std::memcmp(a.bytes, b.bytes, 32);
  // Mixed or unpacked keys: the packed side is expanded back to its 64 digits so both compare as
  // texts.
  char abuf[64], bbuf[64];
  std::string_view at = a.text, bt = b.text;
  if (a.packed) hex(a.bytes, abuf), at = std::string_view(abuf, 64);
  if (b.packed) hex(b.bytes, bbuf), bt = std::string_view(bbuf, 64);
  return at.compare(bt);
}

void EntryFree::operator()(Entry* e) const { ::operator delete(e); }

EntryPtr Entry::Make(const Record& r) {
  const Key key(r.SHA256);
  // A packed key's text slot is empty, so it takes no bytes in the block.
  const std::string_view texts[kTexts] = {key.packed ? std::string_view() : std::string_view(r.SHA256),
                                          r.File, r.State, r.StudyUID, r.SOPUID, r.SpoolFile, r.LastError};
  size_t total = 0;
  for (auto t : texts) total += t.size();
  // Plain operator new only promises the default alignment, and the Entry is placed at the block's
  // start.
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* block = ::operator new(sizeof(Entry) + total);
  Entry* e = new (block) Entry();
  e->next_ = r.NextAttempt;
  e->detected_ = r.DetectedAt;
  e->size_ = r.Size;
  e->attempts_ = r.Attempts;
  e->packed_ = key.packed;
  if (key.packed) std::memcpy(e->sha_, key.bytes, 32);
  e->pending_ = r.State == "PENDIENTE";
  // The texts start just past the Entry, in the order of Text, where chars() looks for them.
  char* out = reinterpret_cast<char*>(e + 1);
  for (int i = 0; i < kTexts; ++i) {
    e->len_[i] = static_cast<uint32_t>(texts[i].size());
    if (!texts[i].empty()) std::memcpy(out, texts[i].data(), texts[i].size());
    out += texts[i].size();
  }
  return EntryPtr(e);
}

std::string_view Entry::text(Text t) const {
  size_t at = 0;
  // With a key length of 0 and a file length of 9, the state text starts at offset 9.
  for (int i = 0; i < t; ++i) at += len_[i];
  return std::string_view(chars() + at, len_[t]);
}

Key Entry::key() const {
  if (!packed_) return Key(text(kKey));
  // The text stays empty; once packed is set, only the bytes are compared.
  Key k{std::string_view()};
  k.packed = true;
  std::memcpy(k.bytes, sha_, 32);
  return k;
}

std::string Entry::keyText() const {
  if (!packed_) return std::string(text(kKey));
  std::string s(64, '\0');
  hex(sha_, s.data());
  return s;
}

Record Entry::ToRecord() const {
  Record r;
  r.SHA256 = keyText();
  r.File = file();
  r.Size = size_;
  r.State = state();
  r.StudyUID = studyUid();
  r.SOPUID = sopUid();
  r.SpoolFile = spoolFile();
  r.Attempts = attempts_;
  r.LastError = lastError();
  r.NextAttempt = next_;
  r.DetectedAt = detected_;
  return r;
}

}  // namespace vestrano::state
