// How the store holds a record: one block of memory per record, its fixed
// fields followed by its texts, and the key as 32 bytes when it is a SHA-256
// in lower-case hex (always, in this program; any other text is kept as it
// is). Keys order as their texts do, byte by byte. Internal to the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/state/state.h"

namespace vestrano::state {

// A key as it is compared: 32 bytes, or the text when it is no lower-case hex SHA-256.
struct Key {
  explicit Key(std::string_view text);
  bool packed = false;
  uint8_t bytes[32] = {};
  std::string_view text;  // when not packed
};

// Appends the 64 lower-case hex digits of a packed key.
void appendHex(std::string& out, const uint8_t (&bytes)[32]);

// Negative, zero or positive as a orders before, with or after b.
int compareKeys(const Key& a, const Key& b);

class Entry {
 public:
  // A new entry holding r. Throws std::bad_alloc when memory runs out.
  static EntryPtr Make(const Record& r);

  Key key() const;
  std::string keyText() const;
  std::string_view file() const { return text(kFile); }
  std::string_view state() const { return text(kState); }
  std::string_view studyUid() const { return text(kStudy); }
  std::string_view sopUid() const { return text(kSop); }
  std::string_view spoolFile() const { return text(kSpool); }
  std::string_view lastError() const { return text(kError); }
  int64_t size() const { return size_; }
  int32_t attempts() const { return attempts_; }
  const base::Time& nextAttempt() const { return next_; }
  const base::Time& detectedAt() const { return detected_; }
  bool pending() const { return pending_; }

  Record ToRecord() const;

 private:
  enum Text { kKey, kFile, kState, kStudy, kSop, kSpool, kError, kTexts };
  Entry() = default;
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view text(Text t) const;

  base::Time next_;
  base::Time detected_;
  int64_t size_ = 0;
  int32_t attempts_ = 0;
  uint32_t len_[kTexts] = {};  // the texts follow the entry in this order
  uint8_t sha_[32] = {};       // the key when packed_
  bool packed_ = false;
  bool pending_ = false;  // State is "PENDIENTE"
};

}  // namespace vestrano::state
