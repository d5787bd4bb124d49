/*
 * Checks where a long answer is cut for quoting, and that an enrollment record reads the same
 * alone and inside a provisioning answer. The JSON goes through decodeAnswer, as in the gateway
 * calls, so the error wording is covered too.
 */
#include "gateway/answers.h"

#include <gtest/gtest.h>

namespace qva::gateway {
namespace {

TEST(QuotedAnswer, LongTextIsCutAtAWholeCharacterAndMarked) {
  // Its width lets the cases place a character on either side of the 512-byte bound: starting at
  // byte 511 it straddles the bound and goes, starting at 509 it ends just inside and stays.
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", ""},
      {"exactly the bound", std::string(512, 'a'), std::string(512, 'a')},
      {"one byte over", std::string(513, 'a'), std::string(512, 'a') + "\u2026(cut)"},
      {"a character across the bound goes whole", std::string(511, 'a') + euro + "tail",
       std::string(511, 'a') + "\u2026(cut)"},
      {"a character ending at the bound stays", std::string(509, 'a') + euro + "tail",
       std::string(509, 'a') + euro + "\u2026(cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quotedAnswer(c.text), c.want);
  }
}

TEST(EnrolledAnswer, EnrollmentAndProvisioningReadTheSameRecord) {
  const std::string body =
      R"({"practiceId":"p-1","token":"t","gateway":"gw:8443","heartbeatUrl":"https://hb","practiceName":"Dr A",)"
      R"("computerName":"FRONT","reused":true,"addedBy":"tech"})";
  auto enrolled = decodeAnswer<EnrolledAnswer>(body);
  auto provisioned = decodeAnswer<ProvisionAnswer>(body);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  ASSERT_TRUE(provisioned) << provisioned.error().message();
  for (const EnrolledAnswer* a : {&*enrolled, &provisioned->enrolled}) {
    EXPECT_EQ(a->practiceId, "p-1");
    EXPECT_EQ(a->token, "t");
    EXPECT_EQ(a->gateway, "gw:8443");
    EXPECT_EQ(a->heartbeatUrl, "https://hb");
  }
  EXPECT_EQ(provisioned->practiceName, "Dr A");
  EXPECT_EQ(provisioned->computerName, "FRONT");
  EXPECT_TRUE(provisioned->reused);
  // The wrong type sits in a field of the nested record, yet the error names plain "token",
  // because ProvisionAnswer visits the enrollment fields as its own.
  auto wrong = decodeAnswer<ProvisionAnswer>(R"({"token":7})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal number into field token of type string");
}

}  // namespace
}  // namespace qva::gateway
