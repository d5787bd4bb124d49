/*
 * Checks the codec against fixed pairs in both directions, then its tolerance of line breaks and
 * the exact error text for malformed input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qva {
namespace {

// The plain texts cover each remainder modulo three. The last case has bytes above 0x7F, which a
// sign extension would spoil, and yields the indexes 62, 63, 62, 63.
TEST(Base64, RoundTripsAndUsesTheStandardPaddedAlphabet) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, SkipsLineBreaks) {
  auto r = base64Decode("Zm9v\r\nYg==\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "foob");
}

// A wrong length is reported at the start of the incomplete group, a bad character at its own
// place. In "Zg==Zg==" the padding at byte 2 is refused because its group is not the last.
TEST(Base64, RejectsMalformedTextNamingTheByte) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zm9v_w==", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qva
