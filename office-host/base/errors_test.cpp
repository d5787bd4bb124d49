/*
 * Pins down what callers rely on when errors are wrapped: the order of the text, identity, system
 * codes and the missing-file sentinel. One test reads a real absent file, so it also covers the
 * file layer's own mapping.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/system.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

TEST(Errors, WrappingPutsContextInFrontOfTheCause) {
  Error cause("unexpected end of input");
  Error wrapped = wrap(wrap(cause, "read config.json"), "write config");
  EXPECT_EQ(wrapped.message(), "write config: read config.json: unexpected end of input");
}

// Two errors with equal text are still different nodes. The search runs from the outer error
// inwards, so the sentinel does not answer for the chain around it.
TEST(Errors, IsSearchesTheWholeChainByIdentityNotByText) {
  const Error sentinel("nobody is signed in");
  const Error lookalike("nobody is signed in");
  Error chain = wrap(wrap(sentinel, "impersonate"), "receive file");
  EXPECT_TRUE(chain.is(sentinel));
  EXPECT_FALSE(chain.is(lookalike));
  EXPECT_FALSE(sentinel.is(chain));
}

TEST(Errors, SystemErrorsKeepTheirCodeThroughWrapping) {
  Error err = wrap(Error::system("access is denied", 5), "open x");
  ASSERT_TRUE(err.code().has_value());
  EXPECT_EQ(*err.code(), 5u);
  EXPECT_FALSE(Error("plain").code().has_value());
}

// The sentinel must survive both the file layer's "open" context and a further wrap.
TEST(Errors, AMissingFileAnswersFileDoesNotExist) {
  testing::TempDir dir;
  auto r = fs::readFile(dir.file("absent.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNotExist()));
  EXPECT_TRUE(wrap(r.error(), "config").is(errNotExist()));
  EXPECT_NE(r.error().message().find("open " + dir.file("absent.json") + ": "), std::string::npos) << r.error().message();
  // A fresh error with the sentinel's exact text must not match.
  EXPECT_FALSE(Error("file does not exist").is(errNotExist()));
}

// The sentinel's own text, "gone", must not leak into the message.
TEST(Errors, MatchingKeepsTheTextAndAddsTheIdentity) {
  const Error sentinel("gone");
  Error err = Error("os says no").matching(sentinel);
  EXPECT_EQ(err.message(), "os says no");
  EXPECT_TRUE(err.is(sentinel));
}

}  // namespace
}  // namespace qva
