/*
 * Table-driven checks of the UTF-8 helpers: trimming, the space set, simple case mapping, fold
 * comparison, validation and repair, rune decoding, and prefix and suffix tests. Each row goes
 * through the function with EXPECT_EQ, streaming the input so a failing row can be found. Many
 * rows feed invalid bytes to show that they are kept, replaced or matched byte for byte.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vestrano::base::text {
namespace {

TEST(Text, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming stops at a rune that is not space or at a byte that does not decode. In " \xFF " both
  // spaces go, then the last byte decodes as (U+FFFD, 1), which is not space, leaving "\xFF".
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  estacion = X  \r", "estacion = X"},
      {"\xC2\xA0valor\xC2\xA0", "valor"},                      // no-break space
      {"\xE3\x80\x80valor\xE2\x80\x83", "valor"},              // ideographic, em space
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"a b", "a b"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},               // zero width space is not white space
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},               // nor is the byte order mark
      {" \xFF ", "\xFF"},                                      // invalid bytes stay
      {" \xC2", "\xC2"},                                       // truncated sequence at the end
      {"\xA0 x \xA0", "\xA0 x \xA0"},                          // bare continuation bytes
      {"x \x80\x80\x80\x80 ", "x \x80\x80\x80\x80"},
      {"\xE0\x80\x80 x", "\xE0\x80\x80 x"},                    // overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
  // The leading space and the two-byte no-break space are removed; the trailing space stays.
  EXPECT_EQ(TrimLeftSpace(" \xC2\xA0x "), "x ");
}

TEST(Text, IsSpace) {
  for (char32_t r : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
  // U+200B, U+180E and the byte order mark are not White_Space, and 0x110000 lies past the Unicode
  // range.
  for (char32_t r : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x180E, 0xFEFF, 0xFFFD, 0x110000}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<unsigned>(r);
  }
}

TEST(Text, CaseMapping) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  // Mapping goes rune by rune: ß has no upper rune, each capital sigma lowers to σ with no final
  // form, İ lowers to plain i, and ǅ maps to its two other forms.
  const Case cases[] = {
      {"Estacion", "estacion", "ESTACION"},
      {"SÍ", "sí", "SÍ"},
      {"ñandú", "ñandú", "ÑANDÚ"},
      {"straße", "straße", "STRAßE"},   // simple mapping: ß has no one-rune upper case
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "ΣΊΣΥΦΟΣ"},
      {"İ", "i", "İ"},
      {"ǅ", "ǆ", "Ǆ"},
      {"\xFF" "Ab\xC3", "\xFF" "ab\xC3", "\xFF" "AB\xC3"},  // invalid bytes unchanged
      {"", "", ""},
      {"OT", "ot", "OT"},
      {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"},  // mathematical A: no case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Text, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"Thumbs.db", "THUMBS.DB", true},
      {"DICOMDIR", "dicomdir", true},
      {"C:\\Program Files", "c:\\program files", true},
      {"ÁRBOL", "árbol", true},
      {"k", "\xE2\x84\xAA", true},   // Kelvin sign
      {"s", "\xC5\xBF", true},       // long s
      {"ς", "Σ", true},
      {"ς", "σ", true},
      {"ß", "ẞ", true},
      {"ß", "ss", false},            // full folding is not simple folding
      {"a", "ab", false},
      {"", "", true},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},  // an invalid byte is not U+FFFD
      {"a\xC3", "A\xC3", true},
  };
  // Each pair is checked in both orders, so the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Text, ValidityAndDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  // kBad is U+FFFD in UTF-8. Each failing byte is replaced on its own: once the surrogate's first
  // byte is refused, its other two bytes are stray continuation bytes, giving three replacements.
  const std::string kBad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"imagen ñ €𝄞", true, "imagen ñ €𝄞"},
      {"\xFF", false, kBad},
      {"a\xC3", false, "a" + kBad},                         // truncated
      {"\xE2\x82", false, kBad + kBad},                     // truncated, two bytes
      {"\xC0\xAF", false, kBad + kBad},                     // overlong slash
      {"\xED\xA0\x80", false, kBad + kBad + kBad},          // surrogate
      {"\xF4\x90\x80\x80", false, kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},       // U+10FFFF
      {"\x80x", false, kBad + "x"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << c.in;
    // Whatever the input, the repaired string must validate.
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }

  char32_t r = 0;
  // The bytes are: a at 0, € at 1 to 3, 0xFF at 4, and a four-byte rune at 5 to 8, so index 2 is
  // inside the euro sign.
  const std::string s = "a€\xFF𝄞";
  EXPECT_EQ(DecodeRune(s, 0, r), 1u);
  EXPECT_EQ(r, U'a');
  EXPECT_EQ(DecodeRune(s, 1, r), 3u);
  EXPECT_EQ(r, U'€');
  EXPECT_EQ(DecodeRune(s, 2, r), 1u);  // inside a rune: a lone continuation byte
  EXPECT_EQ(r, 0xFFFDu);
  EXPECT_EQ(DecodeRune(s, 4, r), 1u);
  EXPECT_EQ(r, 0xFFFDu);
  EXPECT_EQ(DecodeRune(s, 5, r), 4u);
  EXPECT_EQ(r, U'𝄞');
  EXPECT_EQ(DecodeRune(s, s.size(), r), 0u);
}

TEST(Text, PrefixSuffix) {
  EXPECT_TRUE(HasPrefix("carpeta:/x", "carpeta:"));
  EXPECT_FALSE(HasPrefix("carp", "carpeta:"));
  EXPECT_TRUE(HasSuffix("a.dcm", ".dcm"));
  EXPECT_TRUE(HasSuffix("a", ""));
  // Matching is byte for byte, so a suffix in another case fails.
  EXPECT_FALSE(HasSuffix("a.DCM", ".dcm"));
}

}  // namespace
}  // namespace vestrano::base::text
