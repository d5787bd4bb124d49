/*
 * Tests joinHeaders and redactHeaderValues on tables of cases, then checks that httpPost and
 * WebSocket::dial refuse a bad header with an error that leaves the value out. Messages are
 * compared in full, so an added detail such as the value would fail. No server is started, as the
 * header check has to answer first.
 */
#include "net/headers.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/websocket.h"

namespace qva::net {
namespace {

TEST(NetHeaders, JoinsValidHeadersAndNamesTheBadOne) {
  struct Case {
    Headers headers;
    std::string joined;  // empty when an error is expected
    std::string error;
  };
  // An empty error marks a case that must succeed; the joined text cannot tell, because an empty
  // list also joins to nothing. The NUL case passes its length, 3, since the literal alone would
  // end at the NUL. The case with a line break holds what would otherwise become a header line of
  // its own.
  const Case cases[] = {
      {{}, "", ""},
      {{{"Authorization", "Bearer abc"}, {"X-Repeat", "1"}, {"X-Repeat", "2"}},
       "Authorization: Bearer abc\nX-Repeat: 1\nX-Repeat: 2\n", ""},
      {{{"Content-Type", "application/json; charset=utf-8"}, {"X-Tab", "a\tb"}, {"X-Empty", ""}},
       "Content-Type: application/json; charset=utf-8\nX-Tab: a\tb\nX-Empty: \n", ""},
      {{{"X-Ok", "v"}, {"Bad Name", "v"}}, "", "invalid header field name \"Bad Name\""},
      {{{"", "v"}}, "", "invalid header field name \"\""},
      {{{"X:Colon", "v"}}, "", "invalid header field name \"X:Colon\""},
      {{{"Authorization", "Bearer secret\r\nX-Injected: 1"}}, "", "invalid header field value for \"Authorization\""},
      {{{"X-Nul", std::string("a\0b", 3)}}, "", "invalid header field value for \"X-Nul\""},
      {{{"X-Del", "a\x7f"}}, "", "invalid header field value for \"X-Del\""},
  };
  for (const auto& c : cases) {
    auto joined = joinHeaders(c.headers);
    if (c.error.empty()) {
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(*joined, c.joined);
    } else {
      ASSERT_FALSE(joined) << *joined;
      EXPECT_EQ(joined.error().message(), c.error);
    }
  }
}

// The first text holds the whole value, so Bearer disappears with it; in the second only the token
// appears and is caught as a word of 13 characters. Bearer alone has 6, under the 8 needed for
// words, and gz has 2, under the 4 needed for values.
TEST(NetHeaders, RedactsValuesAndTheLongWordsInThem) {
  struct Case {
    std::string text;
    Headers headers;
    std::string redacted;
  };
  const Case cases[] = {
      {"Post \"u\": bad Bearer tok-123456789 here", {{"Authorization", "Bearer tok-123456789"}},
       "Post \"u\": bad [redacted] here"},
      {"only the token tok-123456789 shows", {{"Authorization", "Bearer tok-123456789"}},
       "only the token [redacted] shows"},
      {"twice: abcd and abcd", {{"X-Key", "abcd"}}, "twice: [redacted] and [redacted]"},
      {"short values stay: 1 gz", {{"X-A", "1"}, {"X-B", "gz"}}, "short values stay: 1 gz"},
      {"short words of a value stay: Bearer", {{"Authorization", "Bearer tok-123456789"}},
       "short words of a value stay: Bearer"},
      {"nothing to hide", {}, "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactHeaderValues(c.text, c.headers), c.redacted) << c.text;
}

// Bad headers are refused before anything is sent, and the refusal does not quote the value.
TEST(NetHeaders, BadHeaderValuesAreRefusedWithoutQuotingThem) {
  // The line break makes the value invalid; the token before it is what must not show up in the
  // errors.
  const Headers headers{{"Authorization", "Bearer very-secret-token\nX-Injected: yes"}};
  auto post = httpPost("https://localhost:1/echo", headers, "", std::chrono::seconds(5), 100);
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "Post \"https://localhost:1/echo\": invalid header field value for \"Authorization\"");
  auto ws = WebSocket::dial("wss://localhost:1/ws", headers, std::chrono::seconds(5));
  ASSERT_FALSE(ws);
  // dial reports the header error without the prefix that httpPost puts before it.
  EXPECT_EQ(ws.error().message(), "invalid header field value for \"Authorization\"");
}

}  // namespace
}  // namespace qva::net
