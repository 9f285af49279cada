// Error: a failure as a value, carrying its text (Spanish for the system's own
// messages, the platform's wording for causes passed up) and, for the few
// failures that callers treat apart, a kind. An Error that is ok() is
// "no error". Functions return Error or std::expected<T, Error>; nothing in
// this project throws across a component boundary.
//
// The kind travels with the failure through Wrap; an Error built anew from
// another's text (Errorf with %v) carries no kind unless it is given one.
//
// Sprintf formats the way the system's messages are written: %s a string,
// %d a decimal integer, %v the plain text of a value (an Error's text),
// %q a string in double quotes with Go-style escapes, %% a percent sign.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vestrano::base {

// The failures that callers tell apart from any other.
enum class ErrorKind {
  kNone,         // nothing told apart
  kNotFound,     // the path, or a folder on it, does not exist
  kUnsupported,  // the content of an input is refused for good
  kNoMemory,     // a buffer for the input could not be allocated
  kLocked,       // a lock could not be taken: another holds it
};

// [[nodiscard]]: a call whose Error is dropped does not compile quietly
// (-Wunused-result); a failure ignored on purpose is cast to void, with a
// word on why.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone)
      : failed_(true), kind_(kind), text_(std::move(text)) {}

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // Whether this is a failure of kind k.
  bool Is(ErrorKind k) const { return failed_ && kind_ == k; }

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kNone;
  std::string text_;
};

template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "context: cause", of the cause's kind. Wrapping "no error" gives "no error".
Error Wrap(std::string_view context, const Error& cause);

// One argument of Sprintf: text, an integer or an Error.
class Arg {
 public:
  Arg(std::string_view s) : kind_(kText), text_(s) {}
  Arg(const std::string& s) : kind_(kText), text_(s) {}
  Arg(const char* s) : kind_(kText), text_(s) {}
  Arg(const Error& e) : kind_(kText), text_(e.text()) {}
  Arg(int v) : kind_(kSigned), signed_(v) {}
  Arg(long v) : kind_(kSigned), signed_(v) {}
  Arg(long long v) : kind_(kSigned), signed_(v) {}
  Arg(unsigned v) : kind_(kUnsigned), unsigned_(v) {}
  Arg(unsigned long v) : kind_(kUnsigned), unsigned_(v) {}
  Arg(unsigned long long v) : kind_(kUnsigned), unsigned_(v) {}

  std::string Plain() const;   // %s, %v, %d
  std::string Quoted() const;  // %q

 private:
  enum Kind { kText, kSigned, kUnsigned } kind_;
  std::string_view text_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
};

std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, {Arg(args)...});
}

// An Error whose text is Sprintf(format, args...).
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Format(format, {Arg(args)...}));
}

// Go's %q of a string: double quotes, with \" \\ \a \b \f \n \r \t \v, \xNN
// for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes.
std::string Quote(std::string_view s);

}  // namespace vestrano::base
