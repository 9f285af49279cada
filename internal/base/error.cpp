/*
 * Implements Wrap, the formatting behind Sprintf and Errorf, and Quote. Format walks the format
 * string byte by byte and takes the next Arg for each verb, rendering it plain or, for %q, through
 * Quote. Quote decodes its input one rune at a time with utf8proc and escapes what is invalid or
 * not printable, with printable and hex as helpers.
 */
#include "internal/base/error.h"

#include <utf8proc.h>

namespace vestrano::base {

Error Wrap(std::string_view context, const Error& cause) {
  // An ok cause is returned unchanged, so wrapping no error gives no error. Otherwise the text
  // becomes "context: cause" and the cause's kind is kept.
  if (cause.ok()) return cause;
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::move(text), cause.kind());
}

std::string Arg::Plain() const {
  switch (kind_) {
    case kText:
      return std::string(text_);
    case kSigned:
      return std::to_string(signed_);
    case kUnsigned:
      return std::to_string(unsigned_);
  }
  return {};
}

std::string Arg::Quoted() const { return Quote(Plain()); }

std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the end is written as it is: "fin %" stays "fin %".
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // For a missing argument, "%s y %s" with one argument gives "uno y %!s(MISSING)"; arguments
    // beyond the verbs are not written.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *next++;
    if (verb == 'q') {
      out += a.Quoted();
    } else {
      out += a.Plain();
    }
  }
  return out;
}

namespace {

// Space, letters, marks, numbers, punctuation and symbols count as printable. Other separators
// such as U+00A0, controls and format characters do not, so Quote escapes them.
bool printable(utf8proc_int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void hex(std::string& out, unsigned long v, int digits) {
  static const char* kHex = "0123456789abcdef";
  // Writes exactly `digits` lowercase hex digits, most significant first: v=0x1b with 2 digits
  // gives "1b".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    // An invalid sequence escapes only its first byte and resumes at the next, so "\xFF" "x" gives
    // \xff and then x.
    if (n <= 0 || r < 0) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(r)) {
          out.append(s.data() + i, static_cast<size_t>(n));
        } else if (r < 0x80) {
          out += "\\x";
          hex(out, static_cast<unsigned long>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          hex(out, static_cast<unsigned long>(r), 4);
        } else {
          out += "\\U";
          hex(out, static_cast<unsigned long>(r), 8);
        }
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

}  // namespace vestrano::base
