/*
 * Runs enrollment from end to end against a fake HTTP layer and a temporary folder, then looks at
 * the request sent, the file left on disk and the text printed. The fixture holds these three, and
 * each test queues an answer before it enrolls. The failure tests also check that no token reaches
 * an error text and that the configuration file is neither created nor changed.
 */
#include "gateway/enroll.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "config/config.h"
#include "config/dpapi.h"
#include "gateway/testfakes.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::fakeSeams;
using testing::kToken;

class Enroll : public ::testing::Test {
 protected:
  // Off Windows, token protection keeps its key under this folder; pointing it into the test's own
  // directory keeps the tests apart from each other and from a developer's files.
  void SetUp() override {
#ifndef _WIN32
    ::setenv("QUELMAR_DEV_DIR", dir.file("stand-ins").c_str(), 1);
#endif
  }

  // Reads path at the time of the call, so a test can point it elsewhere first.
  Result<void> enroll(const std::string& gateway, const std::string& code = "KVRA-1234-5678") {
    return doEnroll(gateway, code, path, fakeSeams(http, "office-pc", &printed));
  }

  // The extra text goes in just before the closing brace, so it must begin with a comma when it is
  // not empty.
  std::string answer(const std::string& extra = "") {
    return std::string(R"({"practiceId":"p-42","token":")") + kToken + R"(")" + extra + "}";
  }

  testing::TempDir dir;
  // Must stay below dir: members are initialised in the order they are declared, and this one asks
  // dir for its name.
  std::string path = dir.file("config.json");
  FakeHttp http;
  std::string printed;
};

TEST_F(Enroll, PostsTheCodeOverHttpsWithoutAToken) {
  http.answer(200, answer());
  ASSERT_TRUE(enroll("gw.example:8443"));
  ASSERT_EQ(http.calls.size(), 1u);
  const auto& call = http.calls[0];
  EXPECT_EQ(call.url, "https://gw.example:8443/agent/enroll");
  // The whole header list is compared, so an Authorization header would fail the test: no token
  // exists yet at this point.
  EXPECT_EQ(call.headers, (net::Headers{{"Content-Type", "application/json"}}));
  // The keys stand in sorted order because doEnroll builds the body from a std::map.
  EXPECT_EQ(call.body, std::string(R"({"agentVersion":")") + QVA_VERSION +
                           R"(","code":"KVRA-1234-5678","hostname":"office-pc"})");
  EXPECT_EQ(call.timeout, 30s);
}

TEST_F(Enroll, TheGatewayLosesItsSchemeForTheCallAndTheFile) {
  struct Case {
    std::string given, url, stored;
  } cases[] = {
      {"gw.example", "https://gw.example/agent/enroll", "gw.example"},
      {"https://gw.example:8443", "https://gw.example:8443/agent/enroll", "gw.example:8443"},
      {"http://gw.example:8080", "https://gw.example:8080/agent/enroll", "gw.example:8080"},
      {"https://http://gw.example", "https://gw.example/agent/enroll", "gw.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // A new fake for each case drops the calls recorded so far; otherwise the count below would
    // grow from case to case.
    http = FakeHttp();
    http.answer(200, answer());
    ASSERT_TRUE(enroll(c.given));
    ASSERT_EQ(http.calls.size(), 1u);
    EXPECT_EQ(http.calls[0].url, c.url);
    auto cfg = loadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Gateway, c.stored);
  }
}

TEST_F(Enroll, WritesTheWholeRecordWithTheProtectedTokenAndSaysSo) {
  // An earlier enrollment with ask-permission on is put in place first, to show that the file is
  // replaced and not merged.
  ASSERT_TRUE(fs::writeFile(path, R"({"gateway":"old","practiceId":"p-1","token":"t","askPermission":true})"));
  http.answer(200, answer(R"(,"gateway":"other.example:9443","heartbeatUrl":"https://hb.example/beat","extra":[1])"));
  auto enrolled = enroll("https://gw.example");
  ASSERT_TRUE(enrolled) << enrolled.error().message();

  auto text = fs::readFile(path);
  ASSERT_TRUE(text);
  auto written = json::parse(*text);
  ASSERT_TRUE(written);
  // Read back from the file, so that the exact comparison below can fix the layout without knowing
  // the protected text beforehand; decrypting it afterwards shows that it holds the right token.
  const std::string tokenEnc = (*written)["tokenEnc"].get<std::string>();
  EXPECT_EQ(*text, "{\n"
                   "  \"gateway\": \"other.example:9443\",\n"
                   "  \"serverPort\": 0,\n"
                   "  \"practiceId\": \"p-42\",\n"
                   "  \"token\": \"\",\n"
                   "  \"tokenEnc\": \"" + tokenEnc + "\",\n"
                   "  \"heartbeatUrl\": \"https://hb.example/beat\"\n"
                   "}");
  EXPECT_EQ(text->find(kToken), std::string::npos) << "the token is stored protected only";
  auto plain = dpapiDecrypt(tokenEnc);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, kToken);

  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, kToken);
  EXPECT_FALSE(cfg->AskPermission) << "a new enrollment does not carry ask-permission over";
  EXPECT_EQ(printed, "Enrolled practice \"p-42\". Config written: " + path + "\n");
}

TEST_F(Enroll, AFailureWritesNothingAndSaysWhy) {
  const Error down("Post \"https://gw.example/agent/enroll\": dial tcp: connection refused");
  struct Case {
    std::string name, gateway, code;
    std::optional<net::HttpResponse> response;  // none: the transport error `down`
    std::string error;                          // exact, or a beginning when it ends in '*'
    bool sent = true;
  } cases[] = {
      {"no gateway", "", "KVRA-1", net::HttpResponse{200, answer()}, "--gateway and --code are required", false},
      {"no code", "gw.example", "", net::HttpResponse{200, answer()}, "--gateway and --code are required", false},
      {"transport failure", "gw.example", "KVRA-1", std::nullopt, down.message()},
      {"201 is not 200, and its token is not shown", "gw.example", "KVRA-1", net::HttpResponse{201, answer()},
       R"(enroll HTTP 201: {"practiceId":"p-42","token":"[redacted]"})"},
      {"refusal keeps the whole body", "gw.example", "KVRA-1", net::HttpResponse{403, "  code used \n"},
       "enroll HTTP 403:   code used \n"},
      {"a long refusal is cut", "gw.example", "KVRA-1", net::HttpResponse{503, std::string(4096, 'x')},
       "enroll HTTP 503: " + std::string(512, 'x') + "\u2026(cut)"},
      {"not JSON", "gw.example", "KVRA-1", net::HttpResponse{200, "<html></html>"}, "parse error at line 1*"},
      {"a key of the wrong type", "gw.example", "KVRA-1", net::HttpResponse{200, R"({"practiceId":1})"},
       "json: cannot unmarshal number into field practiceId of type string"},
      {"no token in the answer", "gw.example", "KVRA-1", net::HttpResponse{200, R"({"practiceId":"p-42"})"},
       "the gateway's answer has no practiceId or token"},
      {"no practice in the answer", "gw.example", "KVRA-1",
       net::HttpResponse{200, std::string(R"({"token":")") + kToken + R"("})"},
       "the gateway's answer has no practiceId or token"},
  };
  // Each case runs twice, since writing nothing means two things: no file appears where there was
  // none, and an earlier one keeps its content.
  for (const bool earlierFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (earlierFile ? ", over an earlier file" : ""));
      (void)fs::removeFile(path);
      if (earlierFile) {
        ASSERT_TRUE(fs::writeFile(path, "earlier"));
      }
      http = FakeHttp();
      printed.clear();
      // The cases with a missing argument queue a good answer too, so only the argument check can
      // make them fail; the call count then shows that nothing was sent.
      if (c.response) http.answers.push_back(*c.response);
      else http.answerError(down);

      auto enrolled = enroll(c.gateway, c.code);
      ASSERT_FALSE(enrolled);
      const std::string message = enrolled.error().message();
      if (c.error.ends_with('*')) EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 1))) << message;
      else EXPECT_EQ(message, c.error);
      EXPECT_EQ(message.find(kToken), std::string::npos);
      EXPECT_EQ(http.calls.size(), c.sent ? 1u : 0u);
      EXPECT_TRUE(printed.empty());
      // A file that can't be read turns into "gone", so a deleted file fails the comparison just
      // as a changed one does.
      if (earlierFile) EXPECT_EQ(fs::readFile(path).value_or("gone"), "earlier");
      else EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(Enroll, TokenNeverShowsInTheErrorOfABrokenAnswer) {
  // Three ways to break the JSON around the token: the text ends inside the string, a raw line
  // feed stands in it, or a stray letter follows it. In each, the parser has read the token by the
  // time it fails.
  const std::string bodies[] = {
      std::string(R"({"practiceId":"p-42","token":")") + kToken,
      std::string(R"({"practiceId":"p-42","token":")") + kToken + "\n\"}",
      std::string(R"({"practiceId":"p-42","token":")") + kToken + R"(" x})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    http = FakeHttp();
    http.answer(200, body);
    auto enrolled = enroll("gw.example");
    ASSERT_FALSE(enrolled);
    EXPECT_TRUE(enrolled.error().message().starts_with("parse error")) << enrolled.error().message();
    // Looks for a short piece and not for the whole kToken, since a parser's quote may hold only
    // part of what it read.
    EXPECT_EQ(enrolled.error().message().find("SECRET"), std::string::npos) << enrolled.error().message();
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(Enroll, AConfigThatCannotBeWrittenIsAWriteConfigError) {
  // The parent folder does not exist, so the request and the token's protection succeed and only
  // the final write fails.
  path = dir.file("missing folder") + fs::separator + "config.json";
  http.answer(200, answer());
  auto enrolled = enroll("gw.example");
  ASSERT_FALSE(enrolled);
  EXPECT_TRUE(enrolled.error().message().starts_with("write config: ")) << enrolled.error().message();
  EXPECT_TRUE(enrolled.error().is(errNotExist())) << "the cause stays testable";
  EXPECT_TRUE(printed.empty());
}

#ifndef _WIN32
// Windows protection cannot be made to fail from a test; the stand-in's key folder can.
TEST_F(Enroll, ATokenThatCannotBeProtectedIsAnEncryptTokenErrorAndWritesNothing) {
  // A plain file stands where a folder is needed, so the key folder below it cannot be made.
  // Protection comes before the write in saveEnrollment, which is why no configuration file
  // appears. SetUp sets the variable anew for the next test.
  ASSERT_TRUE(fs::writeFile(dir.file("a file"), "x"));
  ::setenv("QUELMAR_DEV_DIR", (dir.file("a file") + "/stand-ins").c_str(), 1);
  http.answer(200, answer());
  auto enrolled = enroll("gw.example");
  ASSERT_FALSE(enrolled);
  EXPECT_TRUE(enrolled.error().message().starts_with("encrypt token: ")) << enrolled.error().message();
  EXPECT_EQ(enrolled.error().message().find(kToken), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(printed.empty());
}
#endif

}  // namespace
}  // namespace qva
