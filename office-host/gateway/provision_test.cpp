/*
 * Checks the technician calls from the request's bytes to the file on disk, with a FakeHttp giving
 * the gateway's answers. The tests go from the inside out: postJSON first, with its sorting,
 * decoding and error texts, then techLogin and practiceName, which add their own keys and shape
 * the result, and last doProvision, which also writes config.json and prints. The Provision
 * fixture gives that last group a temporary directory and captures the printed text, so a test can
 * tell whether a call left a file or a message behind.
 */
#include "gateway/provision.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "config/config.h"
#include "gateway/testfakes.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::fakeSeams;
using testing::kToken;

// A small record for postJSON alone. The two types let the tests provoke a decoding error that
// names the field, the type found and the type wanted.
struct Answer {
  std::string Name;
  std::int64_t Count = 0;
  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("count", Count);
  }
};

TEST(PostJSON, PostsTheMapWithSortedKeysAndNoTokenAndDecodesATwoHundred) {
  FakeHttp http;
  // The key "more" has no field in Answer, so this also shows that unknown keys are ignored.
  http.answer(200, R"({"name":"x","count":3,"more":true})");
  Answer out;
  // Byte order puts capitals before small letters: Alpha, alpha, zeta. The quotes inside a value
  // must come out escaped.
  ASSERT_TRUE(postJSON("https://gw.example/agent/x", {{"zeta", "1"}, {"Alpha", "2"}, {"alpha", "\"3\""}}, &out,
                       fakeSeams(http)));
  EXPECT_EQ(out.Name, "x");
  EXPECT_EQ(out.Count, 3);
  ASSERT_EQ(http.calls.size(), 1u);
  EXPECT_EQ(http.calls[0].url, "https://gw.example/agent/x");
  EXPECT_EQ(http.calls[0].body, R"({"Alpha":"2","alpha":"\"3\"","zeta":"1"})");
  // The whole header list is compared, so an added Authorization header would fail here.
  EXPECT_EQ(http.calls[0].headers, (net::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(http.calls[0].timeout, 30s);
}

// The gateway's "error" text is used when it is a non-empty string; otherwise the status and the
// trimmed body are. The long page shows the order of the steps: two blanks and 513 letters are
// trimmed first and then cut to 512 letters, where cutting first would leave 510. The 600-letter
// "error" is not cut, as the limit applies to quoted bodies only.
TEST(PostJSON, FailuresSayWhatTheGatewaySaidOrTheStatusAndTrimmedBody) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool withOut;
    std::string error;  // empty: success; a trailing '*' compares the beginning only
  } cases[] = {
      {"the gateway's own words", 404, R"({"error":"Unknown practice number."})", true, "Unknown practice number."},
      {"its words even with other keys", 403, R"({"code":7,"error":"Wrong password."})", true, "Wrong password."},
      {"an empty error falls back", 404, R"({"error":""})", true, R"(HTTP 404: {"error":""})"},
      {"an error that is no string falls back", 400, R"( {"error":5} )", true, R"(HTTP 400: {"error":5})"},
      {"an HTML page, trimmed", 502, "\r\n  <html><body>Bad gateway</body></html>\n\t", true,
       "HTTP 502: <html><body>Bad gateway</body></html>"},
      {"Unicode spaces are trimmed too", 503, "\u00a0\u3000busy\u2028", true, "HTTP 503: busy"},
      {"an empty body", 500, "", true, "HTTP 500: "},
      {"a long page is cut after trimming", 502, "  " + std::string(513, 'p') + "  ", true,
       "HTTP 502: " + std::string(512, 'p') + "\u2026(cut)"},
      {"the gateway's long words are its own", 400, R"({"error":")" + std::string(600, 'w') + R"("})", true,
       std::string(600, 'w')},
      {"201 is not success", 201, R"({"name":"x"})", true, R"(HTTP 201: {"name":"x"})"},
      {"200 that does not decode", 200, "<html>", true, "parse error at line 1*"},
      {"200 of the wrong type", 200, R"({"count":"3"})", true, "json: cannot unmarshal string into field count of type int64"},
      {"200 not decoded without out", 200, "<html>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.answer(c.status, c.body);
    Answer out;
    // A null out skips decoding, which is why the same "<html>" fails in one row and succeeds in
    // another.
    auto r = postJSON("https://gw.example/agent/x", {}, c.withOut ? &out : nullptr, fakeSeams(http));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    // The star is dropped and the rest compared as a beginning, so the test does not depend on the
    // parser's full wording.
    if (c.error.ends_with('*')) EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1)));
    else EXPECT_EQ(r.error().message(), c.error);
  }
  const Error down("Post \"https://gw.example/agent/x\": context deadline exceeded");
  FakeHttp http;
  http.answerError(down);
  // The type is spelled out because T cannot be deduced from a bare nullptr.
  auto r = postJSON<Answer>("https://gw.example/agent/x", {}, nullptr, fakeSeams(http));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(down));
}

// The row that asks for a second factor sends a ticket as well, and the result must still have an
// empty one. Two later rows leave mfaRequired out, which has to read as false. An empty identifier
// or code must be absent from the body, not present as an empty string.
TEST(TechLogin, SendsOnlyTheKeysGivenAndReturnsTheTicketUnlessASecondFactorIsDue) {
  struct Case {
    std::string name, identifier, password, code, answer, body;
    TechLogin want;
  } cases[] = {
      {"password only", "", "pw 1", "", R"({"installTicket":"it-1","who":"Ann","mfaRequired":false})",
       R"({"password":"pw 1"})", {"it-1", "Ann", false}},
      {"second factor asked", "", "pw 1", "", R"({"installTicket":"ignored","who":"Ann","mfaRequired":true})",
       R"({"password":"pw 1"})", {"", "Ann", true}},
      {"second try with the code", "", "pw 1", "123456", R"({"installTicket":"it-2","who":"Ann"})",
       R"({"code":"123456","password":"pw 1"})", {"it-2", "Ann", false}},
      {"with an identifier", "ann@example", "pw", "", R"({"installTicket":"it-3","who":"Ann"})",
       R"({"identifier":"ann@example","password":"pw"})", {"it-3", "Ann", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.answer(200, c.answer);
    auto got = techLogin("gw.example:8443", c.identifier, c.password, c.code, fakeSeams(http));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ticket, c.want.ticket);
    EXPECT_EQ(got->who, c.want.who);
    EXPECT_EQ(got->mfaRequired, c.want.mfaRequired);
    ASSERT_EQ(http.calls.size(), 1u);
    EXPECT_EQ(http.calls[0].url, "https://gw.example:8443/agent/tech-login");
    EXPECT_EQ(http.calls[0].body, c.body);
  }
  // A refusal passes through techLogin with the gateway's own words, nothing added.
  FakeHttp http;
  http.answer(401, R"({"error":"Wrong password."})");
  auto refused = techLogin("gw.example", "", "pw", "", fakeSeams(http));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Wrong password.");
}

// City and state are joined with ", " and then trimmed. A city of " " and a state of " , " join to
// nothing but commas and blanks, so the brackets vanish. For "\tSpringfield " the comma step stops
// at the tab, and the white-space step removes it. Without a name the label starts with the blank
// before the bracket.
TEST(PracticeName, LabelIsTheNameWithWhateverLocationThereIs) {
  struct Case {
    std::string answer, label;
  } cases[] = {
      {R"({"name":"Smile Dental","city":"Springfield","state":"IL"})", "Smile Dental (Springfield, IL)"},
      {R"({"name":"Smile Dental","city":"Springfield"})", "Smile Dental (Springfield)"},
      {R"({"name":"Smile Dental","state":"IL"})", "Smile Dental (IL)"},
      {R"({"name":"Smile Dental"})", "Smile Dental"},
      {R"({"name":"Smile Dental","city":" ","state":" , "})", "Smile Dental"},
      {R"({"name":"Smile Dental","city":"\tSpringfield ","state":""})", "Smile Dental (Springfield)"},
      {R"({"name":"Smile Dental","city":"","state":"IL\n"})", "Smile Dental (IL)"},
      {R"({"city":"Springfield","state":"IL"})", " (Springfield, IL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeHttp http;
    http.answer(200, c.answer);
    auto label = practiceName("gw.example", "it-1", "0042", fakeSeams(http));
    ASSERT_TRUE(label) << label.error().message();
    EXPECT_EQ(*label, c.label);
    ASSERT_EQ(http.calls.size(), 1u);
    EXPECT_EQ(http.calls[0].url, "https://gw.example/agent/practice-name");
    // The office number travels as a string, so its leading zeros survive.
    EXPECT_EQ(http.calls[0].body, R"({"officeNo":"0042","ticket":"it-1"})");
  }
  FakeHttp http;
  http.answer(404, R"({"error":"No practice with that number."})");
  auto unknown = practiceName("gw.example", "it-1", "9", fakeSeams(http));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No practice with that number.");
}

class Provision : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    ::setenv("QUELMAR_DEV_DIR", dir.file("stand-ins").c_str(), 1);
#endif
  }
  Result<void> provision() {
    // Mode and Label are filled in but must not show up in the request. The host name comes from
    // the seam, so the expected body does not depend on the machine running the test.
    return doProvision(ProvisioningPackage{.Gateway = "gw.example:9443", .Mode = "tech", .Label = "x"}, "it-1", "0042",
                       "Front Desk", "workstation", path, fakeSeams(http, "desk-01", &printed));
  }
  // extra goes in just before the closing brace, so it must be empty or begin with a comma.
  std::string answer(const std::string& extra) {
    return std::string(R"({"practiceId":"p-42","practiceName":"Smile Dental","computerName":"Front Desk",)") +
           R"("addedBy":"Ann","token":")" + kToken + "\"" + extra + "}";
  }
  testing::TempDir dir;
  // Built from dir, which therefore has to be declared first.
  std::string path = dir.file("config.json");
  FakeHttp http;
  std::string printed;
};

TEST_F(Provision, RegistersWithSixSortedKeysToThePackagesGatewayAsItIs) {
  http.answer(200, answer(""));
  ASSERT_TRUE(provision());
  ASSERT_EQ(http.calls.size(), 1u);
  // The package's host keeps its port; the scheme and the path are all that is added.
  EXPECT_EQ(http.calls[0].url, "https://gw.example:9443/agent/provision");
  EXPECT_EQ(http.calls[0].headers, (net::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(http.calls[0].body, std::string(R"({"agentVersion":")") + QVA_VERSION +
                                    R"(","computerName":"Front Desk","computerType":"workstation",)"
                                    R"("hostname":"desk-01","officeNo":"0042","ticket":"it-1"})");
}

// A gateway named in the answer replaces the package's in the saved file; without one the
// package's is kept. Leaving "reused" out means the same as false.
TEST_F(Provision, WritesTheConfigAndSaysAddedOrReEnrolled) {
  struct Case {
    std::string extra, gateway, heartbeatUrl, printed;
  } cases[] = {
      {"", "gw.example:9443", "", "Added \"Front Desk\" to Smile Dental.\n"},
      {R"(,"reused":false,"gateway":"gw2.example","heartbeatUrl":"https://hb.example/b")", "gw2.example",
       "https://hb.example/b", "Added \"Front Desk\" to Smile Dental.\n"},
      {R"(,"reused":true)", "gw.example:9443", "", "Re-enrolled \"Front Desk\" in Smile Dental.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // All rows share one fixture, so the recorded calls and the printed text are cleared;
    // otherwise a later row would see those of an earlier one.
    http = FakeHttp();
    printed.clear();
    // The old file has askPermission set to true. Reading false back below proves that the file is
    // written afresh and not merged with the old one.
    ASSERT_TRUE(fs::writeFile(path, R"({"gateway":"old","practiceId":"p-1","token":"t","askPermission":true})"));
    http.answer(200, answer(c.extra));
    auto r = provision();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(printed, c.printed);
    auto cfg = loadConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Gateway, c.gateway);
    EXPECT_EQ(cfg->PracticeID, "p-42");
    EXPECT_EQ(cfg->Token, kToken);
    EXPECT_EQ(cfg->HeartbeatURL, c.heartbeatUrl);
    EXPECT_FALSE(cfg->AskPermission);
    // loadConfig gave the token back, yet the file's text must not contain it as it stands. The
    // file is known to be readable by now, so the empty fallback cannot hide a failed read.
    EXPECT_EQ(fs::readFile(path).value_or("").find(kToken), std::string::npos);
  }
}

// The rows fail at different stages: the status, the decoding of the record, and the check for a
// practice and a token after a decoded 200. None may touch the file. In the 201 row the quoted
// body comes back without its extra blanks and with the token's value replaced, although that key
// is written with a capital.
TEST_F(Provision, AFailureWritesNothing) {
  struct Case {
    std::string name;
    int status;
    std::string body, error;
  } cases[] = {
      {"the gateway refuses", 409, R"({"error":"That name is taken."})", "That name is taken."},
      {"an HTML error page", 500, " <h1>oops</h1> ", "HTTP 500: <h1>oops</h1>"},
      {"no token", 200, R"({"practiceId":"p-42"})", "the gateway's answer has no practiceId or token"},
      {"201 with a token that is not shown", 201, R"( {"name" : "x", "Token":"tok\u002d1234"} )",
       R"(HTTP 201: {"name":"x","Token":"[redacted]"})"},
      {"reused of the wrong type", 200, R"({"reused":"yes"})", "json: cannot unmarshal string into field reused of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http = FakeHttp();
    printed.clear();
    ASSERT_TRUE(fs::writeFile(path, "earlier"));
    http.answer(c.status, c.body);
    auto r = provision();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A deleted file would read as the empty string and fail as well, so this catches removal as
    // much as overwriting.
    EXPECT_EQ(fs::readFile(path).value_or(""), "earlier");
    EXPECT_TRUE(printed.empty());
  }
}

}  // namespace
}  // namespace qva
