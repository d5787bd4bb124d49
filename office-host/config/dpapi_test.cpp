/*
 * Checks that protected text comes back unchanged and that bad input is refused with the expected
 * messages. Outside Windows, each test points the development folder at its own temporary
 * directory, so its key is shared with no other test.
 */
#include "config/dpapi.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    ::setenv("QUELMAR_DEV_DIR", dir.file("machine-a").c_str(), 1);
#endif
  }
  testing::TempDir dir;
};

TEST_F(DpapiTest, ProtectedTokensRoundTripAsBase64) {
  const std::string tokens[] = {"t", "a-long-gateway-token-0123456789abcdef", "\xc3\xa9t\xc3\xa9 token", std::string(1000, 'z')};
  for (const auto& token : tokens) {
    auto enc = dpapiEncrypt(token);
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(enc->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
    // A one-letter token such as "t" can turn up in base64 by chance, so only tokens of 8 bytes or
    // more are searched for.
    if (token.size() >= 8) EXPECT_EQ(enc->find(token), std::string::npos);
    auto dec = dpapiDecrypt(*enc);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(*dec, token);
  }
}

// The POSIX build passes this because each call draws a fresh random nonce.
TEST_F(DpapiTest, ProtectingTwiceGivesDifferentTexts) {
  auto a = dpapiEncrypt("same"), b = dpapiEncrypt("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(DpapiTest, NotBase64IsTheDecoderError) {
  auto r = dpapiDecrypt("abc$");
  ASSERT_FALSE(r);
  // The decoder's error comes through without the CryptUnprotectData prefix.
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 3");
}

TEST_F(DpapiTest, DamagedOrForeignDataDoesNotUnprotect) {
  auto enc = dpapiEncrypt("secret");
  ASSERT_TRUE(enc);
  auto bytes = base64Decode(*enc);
  ASSERT_TRUE(bytes);
  std::string damaged = *bytes;
  damaged[damaged.size() - 10] ^= 0x5a;  // in the sealed part: Wine ignores some header fields, Windows none
  // In the POSIX build "secret" makes 4 + 24 + 16 + 6 = 50 bytes; the cut leaves 34, under the 44
  // that the length check needs.
  std::string cut = bytes->substr(0, bytes->size() - 16);
  for (const std::string& blob : {damaged, cut, std::string("short"), std::string()}) {
    auto r = dpapiDecrypt(base64Encode(blob));
    ASSERT_FALSE(r) << "blob of " << blob.size() << " bytes";
    EXPECT_TRUE(r.error().message().starts_with("CryptUnprotectData failed: ")) << r.error().message();
  }
}

#ifndef _WIN32
TEST_F(DpapiTest, TextFromAnotherMachineDoesNotUnprotect) {
  auto enc = dpapiEncrypt("secret");
  ASSERT_TRUE(enc);
  ::setenv("QUELMAR_DEV_DIR", dir.file("machine-b").c_str(), 1);
  // This call first makes a second key in the new folder, so it is the authentication that fails.
  auto r = dpapiDecrypt(*enc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CryptUnprotectData failed: the data was not protected on this machine");
}
#endif

}  // namespace
}  // namespace qva
