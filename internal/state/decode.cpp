// Reading the state file back, as the parser meets it (nlohmann-json's SAX
// interface): no document is built, each record goes straight into its entry.
// The result is that of reading the whole document first and then checking
// it: members that are not known are ignored; of a member written twice the
// later value counts; a null value counts as the member's empty value; a value
// of another type, a number that is not an integer of the member's range, or
// a time that is not RFC 3339 fails the whole decoding, with "records" checked
// before "groups", the elements of "records" in order and the members of a
// record or of "groups" in the byte order of their names. A syntax error
// anywhere comes before all of these.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/state/snapshot.h"

namespace vestrano::state {
namespace {

using json = nlohmann::json;
using base::Error;

Error want(const std::string& where, std::string_view what) {
  return base::Errorf("%s: se esperaba %s", where, what);
}

// nlohmann's messages begin with "[json.exception.<kind>.<id>] ".
std::string decoderMessage(const char* what) {
  std::string_view text(what);
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The file's bytes a piece at a time, as the parser's input iterator.
class Chunks {
 public:
  explicit Chunks(const Source& read) : read_(read), buf_(new char[kSize]) {}

  // Whether the input is at its end, reading the next piece when needed.
  bool atEnd() {
    if (pos_ != end_) return false;
    if (done_) return true;
    auto got = read_(buf_.get(), kSize);
    if (!got || *got == 0) {
      done_ = true;
      if (!got) error_ = got.error();
      return true;
    }
    pos_ = buf_.get();
    end_ = pos_ + *got;
    return false;
  }
  // Whether the text begins with bytes; reads ahead without taking them.
  bool startsWith(std::string_view bytes) {
    if (pos_ == nullptr) pos_ = end_ = buf_.get();
    while (static_cast<size_t>(end_ - pos_) < bytes.size() && !done_) {
      auto got = read_(end_, kSize - static_cast<size_t>(end_ - buf_.get()));
      if (!got || *got == 0) {
        done_ = true;
        if (!got) error_ = got.error();
        break;
      }
      end_ += *got;
    }
    return std::string_view(pos_, static_cast<size_t>(end_ - pos_)).starts_with(bytes);
  }
  char peek() const { return *pos_; }
  void next() { ++pos_; }
  const Error& error() const { return error_; }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    Iterator() = default;
    explicit Iterator(Chunks* c) : c_(c) {}
    char operator*() const { return c_->peek(); }
    Iterator& operator++() {
      c_->next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      c_->next();
      return old;
    }
    bool operator==(const Iterator& o) const { return atEnd() == o.atEnd(); }

   private:
    bool atEnd() const { return c_ == nullptr || c_->atEnd(); }
    Chunks* c_ = nullptr;
  };

 private:
  static constexpr size_t kSize = 256 * 1024;
  const Source& read_;
  std::unique_ptr<char[]> buf_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  bool done_ = false;
  Error error_;
};

// A record's members in the byte order of their names: the order in which
// their errors are reported.
enum Field { kAttempts, kDetectedAt, kFile, kLastError, kNextAttempt, kSha256, kSize, kSopUid,
             kSpoolFile, kState, kStudyUid, kFields, kUnknown = kFields };

constexpr std::array<std::string_view, kFields> kNames = {
    "attempts", "detectedAt", "file", "lastError", "nextAttempt", "sha256",
    "size",     "sopUid",     "spoolFile", "state", "studyUid"};

Field fieldOf(std::string_view name) {
  for (int f = 0; f < kFields; ++f) {
    if (kNames[f] == name) return static_cast<Field>(f);
  }
  return kUnknown;
}

class Handler : public json::json_sax_t {
 public:
  explicit Handler(Snapshot& out) : out_(out) {}

  // The first failure in the order of a check of the whole document.
  Error result() {
    if (top_error_.failed()) return top_error_;
    if (records_error_.failed()) return records_error_;
    if (groups_error_.failed()) return groups_error_;
    if (!bad_groups_.empty()) return want("groups." + *bad_groups_.begin(), "un texto");
    return {};
  }
  const Error& parseError() const { return parse_error_; }

  bool null() override {
    if (skip_ > 0) return true;
    switch (at_) {
      case At::kTop: at_ = At::kDone; return true;
      case At::kTop1: member(Value::kNull); return true;
      case At::kRecords: ++index_; return true;
      case At::kRecord: return true;  // the member's empty value, already in place
      case At::kGroups: groupValue(std::string()); return true;
      default: return true;
    }
  }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override {
    if (skip_ == 0 && at_ == At::kRecord) return integer(v < 0, static_cast<uint64_t>(v), v);
    return scalar();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_ == 0 && at_ == At::kRecord) return integer(false, v, 0);
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override {
    if (skip_ == 0 && at_ == At::kRecord) return fieldWrongType(), true;
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    if (at_ == At::kRecord) return text(v);
    if (at_ == At::kGroups) {
      groupValue(std::move(v));
      return true;
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    switch (at_) {
      case At::kTop: at_ = At::kTop1; return true;
      case At::kTop1:
        if (member_ == Member::kGroups) {
          out_.groups.clear();
          bad_groups_.clear();
          groups_error_ = Error();
          at_ = At::kGroups;
          return true;
        }
        member(Value::kNested);
        break;
      case At::kRecords:
        if (records_error_.ok()) {
          startRecord();
          return true;
        }
        ++index_;
        break;
      case At::kRecord: fieldWrongType(); break;
      case At::kGroups: badGroup(); break;
      default: break;
    }
    skip_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    switch (at_) {
      case At::kTop: top_error_ = Error("se esperaba un objeto JSON"); at_ = At::kDone; break;
      case At::kTop1:
        if (member_ == Member::kRecords) {
          out_.records.clear();
          records_error_ = Error();
          index_ = 0;
          at_ = At::kRecords;
          return true;
        }
        member(Value::kNested);
        break;
      case At::kRecords: element(); break;
      case At::kRecord: fieldWrongType(); break;
      case At::kGroups: badGroup(); break;
      default: break;
    }
    skip_ = 1;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    if (at_ == At::kRecord) endRecord();
    else if (at_ == At::kGroups) at_ = At::kTop1;
    else if (at_ == At::kTop1) at_ = At::kDone;
    return true;
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    if (at_ == At::kRecords) at_ = At::kTop1;
    return true;
  }
  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    if (at_ == At::kTop1) {
      member_ = name == "records" ? Member::kRecords : name == "groups" ? Member::kGroups : Member::kOther;
    } else if (at_ == At::kRecord) {
      field_ = fieldOf(name);
      if (field_ != kUnknown) clearField(field_);
    } else if (at_ == At::kGroups) {
      group_key_ = std::move(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    parse_error_ = Error(decoderMessage(e.what()));
    return false;
  }

 private:
  enum class At { kTop, kTop1, kRecords, kRecord, kGroups, kDone };
  enum class Member { kRecords, kGroups, kOther };
  enum class Value { kNull, kScalar, kNested };

  // A value of "records" or "groups" that is no list or object (null counts as empty).
  void member(Value v) {
    if (member_ == Member::kRecords) {
      out_.records.clear();
      records_error_ = v == Value::kNull ? Error() : want("records", "una lista");
    } else if (member_ == Member::kGroups) {
      out_.groups.clear();
      bad_groups_.clear();
      groups_error_ = v == Value::kNull ? Error() : want("groups", "un objeto");
    }
  }

  bool scalar() {
    if (skip_ > 0) return true;
    switch (at_) {
      case At::kTop: top_error_ = Error("se esperaba un objeto JSON"); at_ = At::kDone; break;
      case At::kTop1: member(Value::kScalar); break;
      case At::kRecords: element(); break;
      case At::kRecord: fieldWrongType(); break;
      case At::kGroups: badGroup(); break;
      default: break;
    }
    return true;
  }

  // An element of "records" that is neither an object nor null.
  void element() {
    if (records_error_.ok()) records_error_ = want(where(), "un objeto");
    ++index_;
  }

  std::string where() const { return "records[" + std::to_string(index_) + "]"; }
  std::string where(Field f) const { return where() + "." + std::string(kNames[f]); }

  void startRecord() {
    at_ = At::kRecord;
    field_ = kUnknown;
    for (int f = 0; f < kFields; ++f) clearField(static_cast<Field>(f));
  }

  void clearField(Field f) {
    failed_[f] = false;
    switch (f) {
      case kSha256: r_.SHA256.clear(); break;
      case kFile: r_.File.clear(); break;
      case kSize: r_.Size = 0; break;
      case kState: r_.State.clear(); break;
      case kStudyUid: r_.StudyUID.clear(); break;
      case kSopUid: r_.SOPUID.clear(); break;
      case kSpoolFile: r_.SpoolFile.clear(); break;
      case kAttempts: r_.Attempts = 0; break;
      case kLastError: r_.LastError.clear(); break;
      case kNextAttempt: r_.NextAttempt = base::Time(); break;
      case kDetectedAt: r_.DetectedAt = base::Time(); break;
      default: break;
    }
  }

  void fail(Field f, Error err) {
    failed_[f] = true;
    errors_[f] = std::move(err);
  }

  static bool isTime(Field f) { return f == kNextAttempt || f == kDetectedAt; }
  static bool isInteger(Field f) { return f == kSize || f == kAttempts; }

  void fieldWrongType() {
    if (field_ == kUnknown) return;
    fail(field_, want(where(field_), isTime(field_)      ? "una hora RFC 3339"
                                     : isInteger(field_) ? "un número entero"
                                                         : "un texto"));
  }
  
  bool integer(bool negative, uint64_t u, int64_t s) {
    if (field_ == kUnknown) return true;
    if (!isInteger(field_)) return fieldWrongType(), true;
    const int64_t lo = field_ == kSize ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min();
    const int64_t hi = field_ == kSize ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
    int64_t v = 0;
    if (negative) {
      if (s < lo) return fail(field_, base::Errorf("%s: número fuera de rango", where(field_))), true;
      v = s;
    } else {
      if (u > static_cast<uint64_t>(hi)) return fail(field_, base::Errorf("%s: número fuera de rango", where(field_))), true;
      v = static_cast<int64_t>(u);
    }
    if (field_ == kSize) r_.Size = v;
    else r_.Attempts = static_cast<int32_t>(v);
    return true;
  }

  bool text(std::string& v) {
    switch (field_) {
      case kSha256: r_.SHA256 = v; break;
      case kFile: r_.File = v; break;
      case kState: r_.State = v; break;
      case kStudyUid: r_.StudyUID = v; break;
      case kSopUid: r_.SOPUID = v; break;
      case kSpoolFile: r_.SpoolFile = v; break;
      case kLastError: r_.LastError = v; break;
      case kNextAttempt:
      case kDetectedAt: {
        auto t = base::ParseRFC3339(v);
        if (!t) fail(field_, base::Wrap(where(field_), t.error()));
        else (field_ == kNextAttempt ? r_.NextAttempt : r_.DetectedAt) = *t;
        break;
      }
      case kSize:
      case kAttempts: fieldWrongType(); break;
      default: break;
    }
    return true;
  }

  void endRecord() {
    at_ = At::kRecords;
    for (int f = 0; f < kFields; ++f) {
      if (failed_[f]) {
        records_error_ = std::move(errors_[f]);
        out_.records.clear();
        ++index_;
        return;
      }
    }
    out_.records.push_back(Entry::Make(r_));
    ++index_;
  }

  void groupValue(std::string value) {
    bad_groups_.erase(group_key_);
    out_.groups.insert_or_assign(group_key_, std::move(value));
  }
  void badGroup() {
    out_.groups.erase(group_key_);
    bad_groups_.insert(group_key_);
  }

  Snapshot& out_;
  At at_ = At::kTop;
  int skip_ = 0;  // depth inside a value that is passed over
  Member member_ = Member::kOther;
  Error top_error_, records_error_, groups_error_, parse_error_;
  size_t index_ = 0;  // of the element of "records" being read
  Record r_;          // the record being read, its texts reused from one to the next
  Field field_ = kUnknown;
  std::array<bool, kFields> failed_{};
  std::array<Error, kFields> errors_;
  std::string group_key_;
  std::set<std::string> bad_groups_;  // grouping entries whose value is no text
};

}  // namespace

base::Error decodeSnapshot(const Source& read, Snapshot& out, bool* read_failed) {
  *read_failed = false;
  Chunks chunks(read);
  // The file is written without a byte-order mark; one in front is not JSON
  // (the parser would pass over it).
  const bool bom = chunks.startsWith("\xEF\xBB\xBF");
  Handler handler(out);
  if (!bom) {
    try {
      json::sax_parse(Chunks::Iterator(&chunks), Chunks::Iterator(), &handler);
    } catch (const json::exception& e) {
      handler.parse_error(0, "", e);
    }
  }
  if (chunks.error().failed()) {
    *read_failed = true;
    return chunks.error();
  }
  if (bom) return Error("carácter no válido al principio: marca de orden de bytes");
  if (handler.parseError().failed()) return handler.parseError();
  if (Error err = handler.result(); err.failed()) return err;

  // Written in order, one record a key; anything else is put in order here,
  // the later of two records with one key kept.
  auto& records = out.records;
  auto before = [](const EntryPtr& a, const EntryPtr& b) { return compareKeys(a->key(), b->key()) < 0; };
  if (std::adjacent_find(records.begin(), records.end(), [&](const EntryPtr& a, const EntryPtr& b) {
        return !before(a, b);
      }) != records.end()) {
    std::stable_sort(records.begin(), records.end(), before);
    size_t kept = 0;
    for (auto& r : records) {
      if (kept > 0 && !before(records[kept - 1], r)) records[kept - 1] = std::move(r);
      else records[kept++] = std::move(r);
    }
    records.resize(kept);
  }
  return {};
}

}  // namespace vestrano::state
