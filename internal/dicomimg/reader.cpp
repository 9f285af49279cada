// The reader process: a child run of this same program that reads one DICOM
// file for Inspect and answers on its standard output, and the line format
// of that answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dicomimg/dicomimg.h"
#include "internal/dicomimg/internal.h"
#include "internal/sys/sys.h"

namespace vestrano::dicomimg {

namespace {

// Carries the result of reading one DICOM file from the reader child back to its parent as one
// text line. ServeReader runs in the child, judges the file named in args[1] on a stack of its own
// and writes EncodeAnswer's line, which the parent passes to DecodeAnswer. A line is a word
// followed by space-separated, percent-escaped fields: info with four Info fields, rechazo for an
// unsupported-file error, fallo for any other error.
constexpr std::string_view kInfoWord = "info";
constexpr std::string_view kRefusalWord = "rechazo";
constexpr std::string_view kFailureWord = "fallo";

// Printable ASCII other than space and '%', so an escaped field never holds the separator: "a b"
// becomes "a%20b".
bool Plain(unsigned char c) { return c > ' ' && c <= '~' && c != '%'; }

std::string Escape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (Plain(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Upper-case only, matching kHex in Escape, so "%4a" fails to decode.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c != '%') {
      if (!Plain(c)) return std::nullopt;
      out += v[i];
      continue;
    }
    // A '%' needs two characters after it: a trailing "%4" fails, while "%41" gives "A".
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = HexDigit(v[i + 1]);
    const int lo = HexDigit(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

// DecodeAnswer rebuilds Info from the fields in exactly this order, so the two must change
// together. An empty field still leaves its space and decodes back as an empty string.
std::string EncodeAnswer(const base::Expected<Info>& result) {
  std::string line;
  auto field = [&line](std::string_view v) {
    line += ' ';
    line += Escape(v);
  };
  if (result) {
    line = kInfoWord;
    field(result->StudyUID);
    field(result->SOPUID);
    field(result->SOPClassUID);
    field(result->TransferSyntax);
  } else {
    line = IsUnsupported(result.error()) ? kRefusalWord : kFailureWord;
    field(result.error().text());
  }
  line += '\n';
  return line;
}

// nullopt means the output is no answer at all (missing or extra newline, bad escape, unknown word
// or wrong field count), as opposed to an answer that carries an error.
std::optional<base::Expected<Info>> DecodeAnswer(std::string_view out) {
  if (out.empty() || out.back() != '\n') return std::nullopt;
  out.remove_suffix(1);
  if (out.find('\n') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words;
  for (size_t at = 0;;) {
    const size_t blank = out.find(' ', at);
    words.push_back(out.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  std::vector<std::string> fields;
  for (size_t i = 1; i < words.size(); ++i) {
    auto f = Unescape(words[i]);
    if (!f) return std::nullopt;
    fields.push_back(std::move(*f));
  }
  if (words[0] == kInfoWord && fields.size() == 4) {
    return base::Expected<Info>(Info{fields[0], fields[1], fields[2], fields[3]});
  }
  if (words[0] == kRefusalWord && fields.size() == 1) {
    return base::Expected<Info>(base::Fail(base::Error(fields[0], base::ErrorKind::kUnsupported)));
  }
  if (words[0] == kFailureWord && fields.size() == 1) {
    return base::Expected<Info>(base::Fail(base::Error(fields[0])));
  }
  return std::nullopt;
}

bool ReaderRequested() { return sys::Getenv(std::string(kReaderVariable)) == "1"; }

int ServeReader(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;  // no file named: no answer
  // The quick check stays on unless args[2] equals kWithoutQuickCheck.
  const bool quick_check = !(args.size() > 2 && args[2] == kWithoutQuickCheck);
  std::optional<base::Expected<Info>> result;
  if (base::Error err = sys::RunOnStack(kReaderStackBytes, [&] { result = ReadAndJudge(args[1], quick_check); });
      err.failed()) {
    result = base::Fail(err);  // no verdict: the file is offered again
  }
  // A failed read still exits 0, since the verdict travels in the line rather than in the exit
  // code.
  sys::WriteOut(EncodeAnswer(*result));
  return 0;
}

}  // namespace vestrano::dicomimg
