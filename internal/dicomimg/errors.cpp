/*
 * Recognises a refusal of the content by the text of its message, not by its error kind.
 */
#include "internal/dicomimg/dicomimg.h"

namespace vestrano::dicomimg {

bool IsUnsupported(const base::Error& err) {
  const std::string& t = err.text();
  if (!err.failed() || t.size() < kUnsupportedText.size()) return false;
  if (t.compare(0, kUnsupportedText.size(), kUnsupportedText) != 0) return false;
  // True for the bare prefix or the prefix followed by ": ", so text that only begins with the
  // prefix is false.
  return t.size() == kUnsupportedText.size() ||
         t.compare(kUnsupportedText.size(), 2, ": ") == 0;
}

}  // namespace vestrano::dicomimg
