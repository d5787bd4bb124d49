/*
 * Runs the check and the repair over one table, so each row states both whether its bytes are
 * well-formed and what the repair makes of them.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qva {
namespace {

TEST(UTF8, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    // Ill-formed rows expect one U+FFFD per skipped byte, hence three for the surrogate;
    // well-formed rows must come back unchanged.
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"a\xff" "b", "a\xef\xbf\xbd" "b", false},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},          // overlong slash
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // past U+10FFFF
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd", false},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(toValidUTF8(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qva
