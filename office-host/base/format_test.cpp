/*
 * Checks three text forms against tables of inputs and exact expected strings. A test walks its
 * table with EXPECT_EQ, so a wrong row is reported and the rows after it still run. The rows sit
 * mostly at edges: the first and last code points of escaped ranges, durations at a change of
 * unit, and doubles next to a decimal half. The tests share no state, so their order does not
 * matter.
 */
#include "base/format.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace qva {
namespace {

// The texts are views because a row may hold a zero byte: the sv suffix takes the length from the
// literal, while a const char* would end at the first \x00.
struct QuoteCase {
  const char* what;
  std::string_view in;
  std::string_view want;
};

TEST(FormatQuote, EscapesAsDocumented) {
  using namespace std::string_view_literals;
  const QuoteCase cases[] = {
      {"empty", ""sv, R"("")"sv},
      {"plain ASCII and space", "hello, world"sv, R"("hello, world")"sv},
      {"quote and backslash", "a\"b\\c"sv, R"("a\"b\\c")"sv},
      {"named escapes", "\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
      {"other C0 controls and DEL", "\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"sv},
      {"printable Latin and CJK", "h\u00e9llo \u65e5\u672c"sv, "\"h\u00e9llo \u65e5\u672c\""sv},
      {"printable astral", "\U0001F600"sv, "\"\U0001F600\""sv},
      {"valid replacement character", "\uFFFD"sv, "\"\uFFFD\""sv},
      {"C1 control", "\u0085"sv, R"("\u0085")"sv},
      {"no-break space", "\u00a0"sv, R"("\u00a0")"sv},
      {"soft hyphen", "\u00ad"sv, R"("\u00ad")"sv},
      {"Arabic letter mark", "\u061c"sv, R"("\u061c")"sv},
      {"Ogham space", "\u1680"sv, R"("\u1680")"sv},
      {"Mongolian vowel separator", "\u180e"sv, R"("\u180e")"sv},
      {"en quad and hair space", "\u2000\u200a"sv, R"("\u2000\u200a")"sv},
      {"zero width space and RLM", "\u200b\u200f"sv, R"("\u200b\u200f")"sv},
      {"line and paragraph separators", "\u2028\u2029"sv, R"("\u2028\u2029")"sv},
      {"bidi embedding controls", "\u202a\u202e"sv, R"("\u202a\u202e")"sv},
      {"narrow no-break and math spaces", "\u202f\u205f"sv, R"("\u202f\u205f")"sv},
      {"word joiner and invisible plus", "\u2060\u2064"sv, R"("\u2060\u2064")"sv},
      {"bidi isolates", "\u2066\u206f"sv, R"("\u2066\u206f")"sv},
      {"ideographic space", "\u3000"sv, R"("\u3000")"sv},
      {"private use", "\ue000\uf8ff"sv, R"("\ue000\uf8ff")"sv},
      {"byte order mark", "\ufeff"sv, R"("\ufeff")"sv},
      {"interlinear annotation", "\ufff9\ufffb"sv, R"("\ufff9\ufffb")"sv},
      {"noncharacters", "\xef\xbf\xbe\xef\xbf\xbf"sv, R"("\ufffe\uffff")"sv},
      {"astral noncharacter", "\xf0\x9f\xbf\xbf"sv, R"("\U0001ffff")"sv},
      {"language tag", "\U000E0001"sv, R"("\U000e0001")"sv},
      {"planes 15 and 16", "\U000F0000\U0010FFFD"sv, R"("\U000f0000\U0010fffd")"sv},
      // Neighbours of the ranges above stay as they are.
      {"printable neighbours", "\u00a1\u00ac\u00ae\u2010\u2027\u2030\u205e\u2070\uf900\ufffc"sv,
       "\"\u00a1\u00ac\u00ae\u2010\u2027\u2030\u205e\u2070\uf900\ufffc\""sv},
      {"invalid byte", "a\xff" "b"sv, R"("a\xffb")"sv},
      {"lone continuation byte", "\x80"sv, R"("\x80")"sv},
      {"truncated sequence at end", "a\xe2\x82"sv, R"("a\xe2\x82")"sv},
      {"truncated sequence before ASCII", "\xc3("sv, R"("\xc3(")"sv},
      {"overlong slash", "\xc0\xaf"sv, R"("\xc0\xaf")"sv},
      {"overlong three-byte", "\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"sv},
      {"encoded surrogate", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
      {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
      {"invalid lead byte F5", "\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},
      {"largest code point", "\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.what;
}

// Once a larger unit appears, the smaller ones are printed even when zero: 3600.5 seconds give
// 1h0m0.5s. Below a minute one unit carries the decimals, so 1001us gives 1.001ms. The smallest
// count has no positive counterpart in 64 bits, so negating it as a signed value would overflow;
// its row ends in 808 where the largest ends in 807.
TEST(FormatDuration, CompactUnits) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {1001us, "1.001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {4s, "4s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {61s, "1m1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 500ms, "1h0m0.5s"},
      {100h + 1min, "100h1m0s"},
      {-1ns, "-1ns"},
      {-500ms, "-500ms"},
      {-1500ms, "-1.5s"},
      {-(1h + 2min + 3s), "-1h2m3s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count() << "ns";
}

// Multiplying by ten before rounding would fail here: 0.15 is stored slightly low, but 0.15 * 10
// becomes exactly 1.5 in a double and would go to the even 2, giving 0.2 instead of 0.1. Other
// rows hold the carry into a new digit (99.95), the sign of a value that rounds to zero (-0.04),
// and a large number without an exponent.
TEST(FormatOneDecimal, RoundsExactBinaryValueHalfToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {123.456, "123.5"},
      // Exact halves go to the even digit.
      {0.25, "0.2"},
      {0.75, "0.8"},
      {2.25, "2.2"},
      {-0.25, "-0.2"},
      // Decimal halves that are not exact in binary go the way their binary value lies.
      {0.05, "0.1"},   // 0.05000000000000000277
      {0.15, "0.1"},   // 0.14999999999999999445
      {0.35, "0.3"},   // 0.34999999999999997780
      {0.45, "0.5"},   // 0.45000000000000001110
      {9.95, "9.9"},   // 9.94999999999999928946
      {99.95, "100.0"},  // 99.95000000000000284217
      {-0.04, "-0.0"},
      {-0.0, "-0.0"},
      {1e21, "1000000000000000000000.0"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  // Comparing texts lets the NaN row pass, although NaN equals nothing as a number, and tells -0.0
  // from 0.0.
  for (const auto& c : cases) EXPECT_EQ(formatOneDecimal(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qva
