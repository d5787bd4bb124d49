#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "config/dpapi.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    ::setenv("QUELMAR_DEV_DIR", dir.file("stand-ins").c_str(), 1);
#endif
  }
  testing::TempDir dir;
  std::string path = dir.file("config.json");

  Result<Config> load(std::string_view text) {
    EXPECT_TRUE(fs::writeFile(path, text));
    return loadConfig(path);
  }
};

TEST_F(ConfigTest, LoadsTheRecordWithThePlainTokenFirst) {
  auto cfg = load(R"({"gateway":"gw.example:8443","serverPort":0,"practiceId":"p-1","token":"tok",)"
                  R"("tokenEnc":"%%% not base64 %%%","heartbeatUrl":"https://hb.example/x","extra":{"k":[1,2]}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Gateway, "gw.example:8443");
  EXPECT_EQ(cfg->PracticeID, "p-1");
  EXPECT_EQ(cfg->Token, "tok");  // tokenEnc is not even looked at
  EXPECT_EQ(cfg->HeartbeatURL, "https://hb.example/x");
  EXPECT_FALSE(cfg->AskPermission);
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndAskPermissionReads) {
  auto cfg = load(R"({"Gateway":"g","PRACTICEID":"p","Token":"t","askpermission":true})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Gateway, "g");
  EXPECT_EQ(cfg->PracticeID, "p");
  EXPECT_TRUE(cfg->AskPermission);
  auto off = load(R"({"gateway":"g","practiceId":"p","token":"t","askPermission":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->AskPermission);
}

TEST_F(ConfigTest, DecryptsTheProtectedToken) {
  auto enc = dpapiEncrypt("secret-token");
  ASSERT_TRUE(enc) << enc.error().message();
  auto cfg = load(R"({"gateway":"g","practiceId":"p","token":"","tokenEnc":")" + *enc + R"("})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "secret-token");
}

TEST_F(ConfigTest, BadFilesFailWithTheNamedError) {
  struct Case {
    std::string name, text, error;  // error: the message, or its beginning when it ends in '*'
  } cases[] = {
      {"no token at all", R"({"gateway":"g","practiceId":"p","token":"","tokenEnc":""})", "config missing gateway/practiceId/token"},
      {"no gateway", R"({"practiceId":"p","token":"t"})", "config missing gateway/practiceId/token"},
      {"empty object", "{}", "config missing gateway/practiceId/token"},
      {"tokenEnc not Base64", R"({"gateway":"g","practiceId":"p","tokenEnc":"ab!d"})", "decrypt token: illegal base64 data at input byte 2"},
      {"tokenEnc protected elsewhere", R"({"gateway":"g","practiceId":"p","tokenEnc":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMw=="})",
       "decrypt token: CryptUnprotectData failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = load(c.text);
    ASSERT_FALSE(cfg);
    if (c.error.ends_with('*')) EXPECT_TRUE(cfg.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << cfg.error().message();
    else EXPECT_EQ(cfg.error().message(), c.error);
  }
}

TEST_F(ConfigTest, UnreadableTextIsAParserErrorAndNeverACrash) {
  const std::string cases[] = {
      "",
      "{",
      R"({"gateway":"g","practiceId":"p","token":"t")",   // truncated
      R"({"gateway":"g","practiceId":"p","token":"t"} x)",
      R"({"gateway":1,"practiceId":"p","token":"t"})",    // wrong type
      R"({"gateway":"g","practiceId":"p","token":"t","serverPort":"443"})",
      R"({"gateway":"g","practiceId":"p","token":"t","serverPort":1.5})",
      R"({"gateway":"g","practiceId":"p","token":"t","askPermission":"yes"})",
      "{\"gateway\":\"g\xff\",\"practiceId\":\"p\",\"token\":\"t\"}",  // not UTF-8
      R"(["gateway","g"])",
      std::string("{\"gateway\":\"g\"\0}", 16),
  };
  for (const auto& text : cases) {
    auto cfg = load(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_FALSE(cfg.error().message().empty());
    EXPECT_NE(cfg.error().message(), "config missing gateway/practiceId/token") << text;
  }
}

TEST_F(ConfigTest, AMissingFileIsToldApart) {
  auto cfg = loadConfig(dir.file("absent.json"));
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().is(errNotExist()));
}

TEST_F(ConfigTest, EnrollmentWritesTheRecordInKeyOrderWithoutTrailingLineFeed) {
  ASSERT_TRUE(writeEnrolledConfig(path, Enrollment{"gw.example", "p-7", "AQID", ""}));
  EXPECT_EQ(fs::readFile(path).value_or(""),
            "{\n"
            "  \"gateway\": \"gw.example\",\n"
            "  \"serverPort\": 0,\n"
            "  \"practiceId\": \"p-7\",\n"
            "  \"token\": \"\",\n"
            "  \"tokenEnc\": \"AQID\",\n"
            "  \"heartbeatUrl\": \"\"\n"
            "}");
}

TEST_F(ConfigTest, SetAskPermissionKeepsEveryOtherKeyAndSortsThem) {
  ASSERT_TRUE(fs::writeFile(path, R"({"zeta":{"b":1,"a":[true,null]},"gateway":"g","serverPort":0,"Big":12345678901234,)"
                                  R"("ratio":0.25,"practiceId":"p","token":"","tokenEnc":"AQID","heartbeatUrl":""})"));
  ASSERT_TRUE(setAskPermission(path, true));
  EXPECT_EQ(fs::readFile(path).value_or(""),
            "{\n"
            "  \"Big\": 12345678901234,\n"
            "  \"askPermission\": true,\n"
            "  \"gateway\": \"g\",\n"
            "  \"heartbeatUrl\": \"\",\n"
            "  \"practiceId\": \"p\",\n"
            "  \"ratio\": 0.25,\n"
            "  \"serverPort\": 0,\n"
            "  \"token\": \"\",\n"
            "  \"tokenEnc\": \"AQID\",\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  ASSERT_TRUE(setAskPermission(path, false));
  std::string off = fs::readFile(path).value_or("");
  EXPECT_EQ(off.find("askPermission"), std::string::npos);
  EXPECT_TRUE(off.starts_with("{\n  \"Big\": 12345678901234,\n  \"gateway\": \"g\",\n"));
}

TEST_F(ConfigTest, SetAskPermissionAfterEnrollmentGivesTheDocumentedOrder) {
  ASSERT_TRUE(writeEnrolledConfig(path, Enrollment{"g", "p", "AQID", "https://h"}));
  ASSERT_TRUE(setAskPermission(path, true));
  auto cfg = fs::readFile(path).value_or("");
  std::vector<std::string> keys = {"askPermission", "gateway", "heartbeatUrl", "practiceId", "serverPort", "token", "tokenEnc"};
  size_t at = 0;
  for (const auto& k : keys) {
    size_t found = cfg.find("\"" + k + "\"", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  EXPECT_FALSE(cfg.ends_with("\n"));
}

TEST_F(ConfigTest, SetAskPermissionLeavesABadFileAsItWas) {
  struct Case {
    std::string text;
  } cases[] = {{"[1,2]"}, {"null"}, {"\"text\""}, {"{\"a\":"}, {"not json"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::writeFile(path, c.text));
    auto r = setAskPermission(path, true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with("read " + path + ": ")) << r.error().message();
    EXPECT_EQ(fs::readFile(path).value_or(""), c.text);
  }
  auto missing = setAskPermission(dir.file("absent.json"), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist()));
  EXPECT_FALSE(fs::exists(dir.file("absent.json")));
}

}  // namespace
}  // namespace qva
