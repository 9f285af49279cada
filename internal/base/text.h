// UTF-8 text helpers. Invalid UTF-8 never crashes them: bytes that do not
// decode are kept as they are (or replaced where a function says so).
#pragma once

#include <string>
#include <string_view>

namespace vestrano::base::text {

// Drops leading and trailing Unicode White_Space characters.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
bool IsSpace(char32_t r);
// Simple (one-to-one) Unicode case mapping of every rune; invalid bytes unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
bool ValidUTF8(std::string_view s);
// s with each byte that does not decode as UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Decodes one rune at s[i]; returns its length (1 for an invalid byte, with r = U+FFFD;
// 0 when i is at or past the end).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace vestrano::base::text
