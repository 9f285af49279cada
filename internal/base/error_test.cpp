/*
 * Tests Error's ok state and Wrap chaining, that a kind survives Wrap but not Errorf, the Sprintf
 * verbs with their edge cases, and Quote's escapes, mostly as tables of got/want pairs.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace vestrano::base {
namespace {

TEST(Error, OkAndWrap) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(Wrap("estado", none).ok());

  Error cause("open /x: No such file or directory");
  EXPECT_TRUE(cause.failed());
  Error wrapped = Wrap("estado", cause);
  EXPECT_EQ(wrapped.text(), "estado: open /x: No such file or directory");
  // Wraps nest with the outermost context first.
  EXPECT_EQ(Wrap("copiar certs/a.crt", wrapped).text(),
            "copiar certs/a.crt: estado: open /x: No such file or directory");
  // An error with empty text is still a failure.
  EXPECT_TRUE(Error("").failed());
}

TEST(Error, KindTravelsThroughWrapOnly) {
  Error cause("open /x: No such file or directory", ErrorKind::kNotFound);
  EXPECT_TRUE(Wrap("estado", Wrap("datos", cause)).Is(ErrorKind::kNotFound));
  // Errorf keeps only the cause's text, so the kind is lost.
  EXPECT_FALSE(Errorf("estado: %v", cause).Is(ErrorKind::kNotFound));
  EXPECT_FALSE(Error("x").Is(ErrorKind::kNotFound));
  // No error is of no kind, not even kNone, because Is requires a failure.
  EXPECT_FALSE(Error().Is(ErrorKind::kNone));
}

TEST(Error, Sprintf) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The cases cover the int64 minimum and the uint64 maximum, a doubled %, a missing argument, a
  // trailing %, and %q on an integer, which quotes its decimal text.
  const Case cases[] = {
      {Sprintf("copiar %s: %v", "certs\\cliente.crt", Error("acceso denegado")),
       "copiar certs\\cliente.crt: acceso denegado"},
      {Sprintf("línea %d: %d %d", 7, -2147483648LL, 18446744073709551615ULL),
       "línea 7: -2147483648 18446744073709551615"},
      {Sprintf("comando desconocido %q (usa: x)", "Version"),
       "comando desconocido \"Version\" (usa: x)"},
      {Sprintf("100%% %s", "listo"), "100% listo"},
      {Sprintf("%s y %s", "uno"), "uno y %!s(MISSING)"},
      {Sprintf("sin verbos"), "sin verbos"},
      {Sprintf("fin %"), "fin %"},
      {Sprintf("%q", 42), "\"42\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(Errorf("estado dañado en %s: %v", "/d/estado.json", Error("bad")).text(),
            "estado dañado en /d/estado.json: bad");
}

TEST(Error, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"Versión ñ 𝄞", "\"Versión ñ 𝄞\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xFF" "x\xC3", "\"\\xffx\\xc3\""},                // bytes that are not UTF-8
      {"\xC2\x85\xE2\x80\x8B", "\"\\u0085\\u200b\""},     // non-printable runes
      {"\xC2\xA0", "\"\\u00a0\""},                        // no-break space
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},            // tag character
  };
  // The input is streamed too, to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vestrano::base
