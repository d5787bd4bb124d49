/*
 * Runs the ticket request, the ICE server conversion and the signaling dial against fakes, with no
 * network. The request tests queue an answer in FakeHttp, call getTicket and then check the
 * recorded call and the returned value or error. The conversion is driven by one table,
 * iceCases(), which iceListText() turns into the JSON input, so input and expectation share an
 * index. Error messages are compared with exact texts or searched for secrets.
 */
#include "gateway/ticket.h"

#include <gtest/gtest.h>

#include "gateway/testfakes.h"
#include "net/neterrors.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::FakeDialer;
using testing::FakeHttp;
using testing::kToken;

// The practice ID contains double quotes, so a body built without JSON escaping would fail the
// body check. The gateway carries its own port, which has to survive into both the https and the
// wss address.
Config ticketConfig() {
  Config c;
  c.Gateway = "gw.example:8443";
  c.PracticeID = R"(p-"7")";
  c.Token = kToken;
  c.ServerPort = 9999;  // plays no part in any address
  return c;
}

// The answer holds both accepted forms of urls, a single string and a list, so one request covers
// the outgoing call and the normal reading of the reply.
TEST(GetTicket, SendsOnePostWithTheBearerTokenAndTheCompactBody) {
  FakeHttp http;
  http.answer(200, R"({"ticket":"T-1","iceServers":[{"urls":"stun:stun.example:3478"},)"
                   R"({"urls":["turn:turn.example:3478?transport=udp","turns:turn.example:443"],)"
                   R"("username":"u-1","credential":"c-1"}],"expires":60})");
  auto got = getTicket(ticketConfig(), http);
  ASSERT_TRUE(got) << got.error().message();

  ASSERT_EQ(http.calls.size(), 1u);
  const auto& call = http.calls[0];
  EXPECT_EQ(call.url, "https://gw.example:8443/signal/ticket");
  EXPECT_EQ(call.headers, (net::Headers{{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}}));
  // Each quote in p-"7" arrives as a backslash and a quote. The comparison is on the exact text,
  // so added spaces or a different key order would fail too.
  EXPECT_EQ(call.body, R"({"practiceId":"p-\"7\"","role":"host"})");
  EXPECT_EQ(call.timeout, 20s);
  // 1u << 20 is 1048576 bytes, the most the client is told to accept as an answer.
  EXPECT_EQ(call.maxBytes, 1u << 20);

  EXPECT_EQ(got->Ticket, "T-1");
  EXPECT_EQ(got->ice, (std::vector<IceServer>{
                          {{"stun:stun.example:3478"}, "", ""},
                          {{"turn:turn.example:3478?transport=udp", "turns:turn.example:443"}, "u-1", "c-1"},
                      }));
}

// Only status 200 reaches the parser: the 201 row carries a well-formed ticket and is still
// refused, with its body quoted. The refusal of 600 letters keeps 512 and gains the cut marker.
// The "TICKET" row shows that keys match in either case.
TEST(GetTicket, AnswersOtherThanAGoodTwoHundredAreErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success with ticket "T" and no ICE servers
  } cases[] = {
      {"no iceServers key", 200, R"({"ticket":"T"})", ""},
      {"empty iceServers", 200, R"({"TICKET":"T","iceServers":[]})", ""},
      {"null iceServers", 200, R"({"ticket":"T","iceServers":null})", ""},
      {"401 keeps the body as received", 401, "token revoked \n", "ticket HTTP 401: token revoked \n"},
      {"500 with no body", 500, "", "ticket HTTP 500: "},
      {"a long refusal is cut for the log", 502, std::string(600, 'e'),
       "ticket HTTP 502: " + std::string(512, 'e') + "\u2026(cut)"},
      {"201 is not success", 201, R"({"ticket":"T"})", R"(ticket HTTP 201: {"ticket":"T"})"},
      {"not JSON", 200, "<html>", "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"ticket of the wrong type", 200, R"({"ticket":5})", "json: cannot unmarshal number into field ticket of type string"},
      {"iceServers of the wrong type", 200, R"({"ticket":"T","iceServers":{}})",
       "json: cannot unmarshal object into field iceServers of type array"},
      {"username of the wrong type", 200, R"({"ticket":"T","iceServers":[{"urls":"stun:x","username":7}]})",
       "json: cannot unmarshal number into field iceServers[0].username of type string"},
      {"not an object", 200, R"(["T"])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps a queued answer from reaching a later row.
    FakeHttp http;
    http.answer(c.status, c.body);
    auto got = getTicket(ticketConfig(), http);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Ticket, "T");
      EXPECT_TRUE(got->ice.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// getTicket adds no "ticket HTTP" prefix when no response came back, so both the message and the
// identity tested by is() must survive.
TEST(GetTicket, TransportErrorsComeBackUnchanged) {
  const Error timeout = wrap(net::errTimeout(), R"(Post "https://gw.example:8443/signal/ticket")");
  const Error refused("dial tcp 127.0.0.1:8443: connect: connection refused");
  for (const Error& err : {timeout, refused}) {
    FakeHttp http;
    http.answerError(err);
    auto got = getTicket(ticketConfig(), http);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(err));
    EXPECT_EQ(got.error().message(), err.message());
  }
  // The queued error is errTimeout wrapped in a message. A caller can still recognise it as a
  // timeout through the wrapping.
  FakeHttp http;
  http.answerError(timeout);
  EXPECT_TRUE(getTicket(ticketConfig(), http).error().is(net::errTimeout()));
}

// Two routes could leak a secret into an error: a refusal that echoes the request's token, and a
// parse error that quotes the text it failed on.
TEST(GetTicket, ErrorsNeverCarryTheTokenOrTheTicket) {
  {
    FakeHttp http;
    // The token occurs twice, so replacing just the first copy would fail.
    http.answer(401, std::string("bad Authorization: Bearer ") + kToken + " (" + kToken + ")");
    auto got = getTicket(ticketConfig(), http);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "ticket HTTP 401: bad Authorization: Bearer [redacted] ([redacted])");
  }
  // Three ways to break the JSON around a ticket: the string never ends, a raw line feed stands
  // inside it, or a stray x follows it. The parser has read the ticket's characters by the time it
  // fails, which is when a message could quote them.
  for (std::string body : {R"({"ticket":"tkt-0123456789abcdef)", "{\"ticket\":\"tkt-0123456789abcdef\n\"}",
                           R"({"ticket":"tkt-0123456789abcdef" x})"}) {
    SCOPED_TRACE(body);
    FakeHttp http;
    http.answer(200, body);
    auto got = getTicket(ticketConfig(), http);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("parse error at line ")) << got.error().message();
    // The search is for the ticket's tail without "tkt-", so a partly quoted ticket is caught as
    // well.
    EXPECT_EQ(got.error().message().find("0123456789abcdef"), std::string::npos) << got.error().message();
  }
}

// Each row is one entry of the gateway's list and the setting it must become.
struct IceCase {
  std::string name;
  std::string entry;
  IceServer want;
};

// The list is built once and returned by reference. Its order matters, because results are matched
// to rows by index.
const std::vector<IceCase>& iceCases() {
  static const std::vector<IceCase> cases{
      {"one URL as a string", R"({"urls":"stun:a:3478"})", {{"stun:a:3478"}, "", ""}},
      {"the same URL in a list", R"({"urls":["stun:a:3478"]})", {{"stun:a:3478"}, "", ""}},
      {"several URLs in order", R"({"urls":["turn:b","stun:a"]})", {{"turn:b", "stun:a"}, "", ""}},
      {"null counts as a string", R"({"urls":null})", {{""}, "", ""}},
      {"a null inside the list reads as empty", R"({"urls":["a",null]})", {{"a", ""}, "", ""}},
      {"an empty list", R"({"urls":[]})", {{}, "", ""}},
      {"missing urls", R"({"username":"u","credential":"c"})", {{}, "u", "c"}},
      {"a number", R"({"urls":3478})", {{}, "", ""}},
      {"an object", R"({"urls":{"url":"stun:a"}})", {{}, "", ""}},
      {"a flag", R"({"urls":true})", {{}, "", ""}},
      {"a list with a number in it", R"({"urls":["stun:a",1]})", {{}, "", ""}},
      {"user name and password", R"({"urls":"turn:t","username":"u","credential":"p"})", {{"turn:t"}, "u", "p"}},
      {"a credential without a user name is dropped", R"({"urls":"turn:t","credential":"p"})", {{"turn:t"}, "", ""}},
      {"an empty user name drops the credential", R"({"urls":"turn:t","username":"","credential":"p"})",
       {{"turn:t"}, "", ""}},
      {"a user name without a credential", R"({"urls":"turn:t","username":"u"})", {{"turn:t"}, "u", ""}},
      {"keys match without regard to case", R"({"URLs":"turn:t","UserName":"u","Credential":"p"})",
       {{"turn:t"}, "u", "p"}},
  };
  return cases;
}

std::string iceListText() {
  std::string text = "[";
  // The text starts as "[", which has size 1, so the first entry gets no comma and each later one
  // does.
  for (const auto& c : iceCases()) text += (text.size() > 1 ? "," : "") + c.entry;
  return text + "]";
}

// All rows travel in one list, so an entry with unusable urls must neither fail the list nor drop
// out of it; either would shift the rows after it.
TEST(ParseICE, ConvertsEveryEntryInOrderBothFromRawJSONAndFromTheTicketAnswer) {
  auto raw = json::parse(iceListText());
  ASSERT_TRUE(raw) << raw.error().message();
  auto decoded = json::fromValue<std::vector<IceServerJSON>>(*raw);
  ASSERT_TRUE(decoded) << decoded.error().message();

  FakeHttp http;
  http.answer(200, R"({"ticket":"T","iceServers":)" + iceListText() + "}");
  auto ticket = getTicket(ticketConfig(), http);
  ASSERT_TRUE(ticket) << ticket.error().message();

  // The same list by three routes: straight from the JSON value, through the decoded IceServerJSON
  // records, and inside a full ticket answer. All three must agree.
  const std::vector<IceServer> results[] = {parseICE(*raw), parseICE(*decoded), ticket->ice};
  for (const auto& got : results) {
    ASSERT_EQ(got.size(), iceCases().size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(iceCases()[i].name);
      EXPECT_EQ(got[i], iceCases()[i].want);
    }
  }
}

// parseICE on a raw value is more lenient than the ticket answer. A numeric username reads as
// empty here, which then drops the credential, while getTicket reports the same mistake as an
// error.
TEST(ParseICE, RawJSONThatIsNoListOfObjectsNeverFails) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<IceServer> want;
  } cases[] = {
      {"not a list", R"({"urls":"stun:a"})", {}},
      {"null", "null", {}},
      {"entries that are not objects stay, empty", R"(["stun:a",5,null])", {{}, {}, {}}},
      {"fields of the wrong type read as empty", R"([{"urls":"stun:a","username":5,"credential":"p"}])",
       {{{"stun:a"}, "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = json::parse(c.text);
    ASSERT_TRUE(raw);
    EXPECT_EQ(parseICE(*raw), c.want);
  }
}

TEST(DialSignal, OpensTheSignalAddressWithNothingElseAndReportsTheDialError) {
  FakeDialer dialer;
  auto conn = dialSignal(ticketConfig(), dialer);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_NE(*conn, nullptr);
  EXPECT_EQ(dialer.url, "wss://gw.example:8443/signal");
  // FakeDialer starts with an "unset" header, so an empty list proves that the dial passed one and
  // that it was empty.
  EXPECT_TRUE(dialer.headers.empty()) << "no token, ticket or sub-protocol in the upgrade";
  EXPECT_EQ(dialer.timeout, 45s);

  FakeDialer refusing;
  refusing.refuse = Error("websocket: bad handshake (HTTP 403)");
  auto failed = dialSignal(ticketConfig(), refusing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(*refusing.refuse));
}

}  // namespace
}  // namespace qva
