/*
 * Runs httpPost against a TestServer with several listeners: tls, plain, and ones whose
 * certificates must be refused. Some tests read the response alone; others also take events from
 * the server to learn what reached it or how much it sent. Where the time-out is not the subject
 * it is 20s or more, so that a slow machine does not fail the test.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "net/testsupport/testserver.h"

namespace qva::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestServer;

// Goes out as the bearer token; tests of failures search the error text for it.
constexpr char kSecret[] = "s3cret-token-0123456789";

const Headers& authHeaders() {
  static const Headers headers{{"Authorization", std::string("Bearer ") + kSecret}};
  return headers;
}

// Each test gets a fresh server, so its events are not mixed with those of another test. If the
// server does not start, the fatal assertion in SetUp keeps the test body from running on a null
// pointer.
class NetHttpPost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  std::unique_ptr<TestServer> server;
};

TEST_F(NetHttpPost, DeliversBodyAndHeadersAndReturnsStatusAndBody) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // A status such as 404 or 500 must come back as a response and not as an error. The binary body
  // gives its length, 6, because it contains a NUL.
  const Case cases[] = {
      {"empty", 200, ""},
      {"json", 201, R"({"hello":"world"})"},
      {"binary", 404, std::string("a\0b\xff\r\n", 6)},
      {"one-mebibyte", 500, std::string(1 << 20, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = authHeaders();
    headers.insert(headers.end(), {{"X-Case", c.name}, {"X-Repeat", "one"}, {"X-Repeat", "two"},
                                   {"Content-Type", "application/octet-stream"}});
    // The echo carries the body in base64, which turns one mebibyte into about 1.33; the limit of
    // four leaves room for that and the rest of the JSON.
    auto response = httpPost(server->url("https", "tls", "/echo?status=" + std::to_string(c.status)), headers,
                             c.body, 20s, 4 << 20);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    // With exceptions off, bad JSON gives a discarded value, which the next line reports with the
    // start of the body.
    auto seen = nlohmann::json::parse(response->body, nullptr, false);
    ASSERT_FALSE(seen.is_discarded()) << response->body.substr(0, 200);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/echo");
    EXPECT_EQ(seen["host"], "localhost:" + std::to_string(server->port("tls")));
    EXPECT_EQ(seen["headers"]["Authorization"], nlohmann::json::array({std::string("Bearer ") + kSecret}));
    EXPECT_EQ(seen["headers"]["X-Case"], nlohmann::json::array({c.name}));
    // A repeated name must arrive as two values in the order given, neither merged nor
    // overwritten.
    EXPECT_EQ(seen["headers"]["X-Repeat"], nlohmann::json::array({"one", "two"}));
    auto body = base64Decode(seen["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
  }
}

// The two paths stall at different points: a time-out that stopped counting once the headers
// arrived would pass the first case and fail the second.
TEST_F(NetHttpPost, TimeOutCoversTheWholeExchange) {
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {"/hang", "no answer at all"},
      {"/hang-body", "headers, then part of the body, then nothing"},
  };
  constexpr auto timeout = 400ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto url = server->url("https", "tls", c.path);
    auto start = Clock::now();
    auto response = httpPost(url, authHeaders(), "x", timeout, 1 << 20);
    auto took = Clock::now() - start;
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_TRUE(response.error().is(errTimeout())) << response.error().message();
    EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": ")) << response.error().message();
    EXPECT_NE(response.error().message().find("deadline exceeded"), std::string::npos) << response.error().message();
    EXPECT_EQ(response.error().message().find(kSecret), std::string::npos);
    // The lower bound shows that the full wait took place; the upper one is loose enough for a
    // busy machine, yet still catches a hang.
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, 10s);
  }
}

TEST_F(NetHttpPost, ResponseBodyOverTheLimitIsRefused) {
  // The cases sit on the limit and one byte above it: 100000 bytes are accepted and 100001 are
  // not, whether or not the length is announced.
  constexpr std::size_t limit = 100000;
  const struct {
    std::string query;
    bool fits;
  } cases[] = {
      {"n=100000", true},  // with a Content-Length
      {"n=100001", false},
      {"n=100000&chunked=1", true},  // without one
      {"n=100001&chunked=1", false},
      {"n=0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto response = httpPost(server->url("https", "tls", "/bytes?" + c.query), authHeaders(), "", 20s, limit);
    if (c.fits) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      // substr(2) drops the "n=", and std::stoul stops at the "&" of the chunked queries.
      EXPECT_EQ(response->body, std::string(std::stoul(c.query.substr(2)), 'x'));
    } else {
      ASSERT_FALSE(response);
      EXPECT_TRUE(response.error().is(errTooLarge()));
      EXPECT_TRUE(response.error().message().ends_with(": response too large")) << response.error().message();
    }
  }
}

TEST_F(NetHttpPost, EndlessBodyIsCutOffAtTheLimit) {
  auto response = httpPost(server->url("https", "tls", "/bytes?n=-1"), {}, "", 60s, 1 << 20);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(errTooLarge())) << response.error().message();
  // The server offers a gibibyte; what it could send before the client hung up is the limit plus
  // what socket buffers hold, nowhere near all of it.
  auto end = server->takeEvent([](const nlohmann::json& e) { return e.value("event", "") == "bytes-end"; }, 30s);
  ASSERT_TRUE(end);
  // 64 mebibytes is a generous allowance over the limit of one, and still a sixteenth of the
  // gibibyte on offer.
  EXPECT_LT((*end)["written"].get<std::int64_t>(), 64 << 20);
}

TEST_F(NetHttpPost, RedirectsAreAnswersAndAreNeverFollowed) {
  // A redirect would carry the bearer token (and a body with passwords or codes) to another
  // address, here one without TLS: the answer comes back as it is and nothing goes there.
  const std::string target = server->url("http", "plain", "/catch");
  // 307 and 308 matter most for the body, as they ask a client to repeat the request with the same
  // method and content.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    auto response = httpPost(server->url("https", "tls", "/redirect?status=" + std::to_string(status) + "&to=" + target),
                             authHeaders(), R"({"password":"pw"})", 20s, 1 << 20);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "moved");
  }
  // Absence can only be shown by waiting, so the one second is spent once, after the five
  // statuses, and not for each.
  auto sent = server->takeEvent([](const nlohmann::json& e) { return e.value("event", "") == "plain-request"; }, 1s);
  EXPECT_FALSE(sent) << sent->dump();
  // The catching listener does see a request sent to it straight: its silence above means something.
  auto direct = httpPost(target, {}, "", 20s, 1 << 20);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_TRUE(server->takeEvent([](const nlohmann::json& e) { return e.value("event", "") == "plain-request"; }, 10s));
}

// The body ends early, yet the result is a response with the ten bytes that came, for 401 and 500
// as well as 200.
TEST_F(NetHttpPost, ABodyCutShortKeepsWhatWasRead) {
  for (int status : {200, 401, 500}) {
    SCOPED_TRACE(status);
    auto response = httpPost(server->url("https", "tls", "/cut-body?status=" + std::to_string(status)), authHeaders(),
                             "", 20s, 1 << 20);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "0123456789");
  }
}

// A limit of 0 is a case of its own: a longer body is not an error, as it is with the limit of
// 100000 above, but is left out of the response.
TEST_F(NetHttpPost, NoBodyIsReadWhenTheLimitIsZero) {
  // A body far over any limit, offered with and without its length: the status alone comes back.
  for (std::string query : {"n=4194304", "n=4194304&chunked=1"}) {
    SCOPED_TRACE(query);
    auto response = httpPost(server->url("https", "tls", "/bytes?" + query), authHeaders(), "", 20s, 0);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
  }
}

// The tls listener goes through the same call and must succeed, so the refusals of the other three
// come from their certificates and not from a set-up that refuses everything.
TEST_F(NetHttpPost, CertificatesThatDoNotVerifyAreRefused) {
  const struct {
    std::string listener;
    std::string reason;  // empty: verifies
  } cases[] = {
      {"tls", ""},
      {"untrusted", "certificate signed by unknown authority"},
      {"wronghost", "not localhost"},
      {"expired", "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    auto response = httpPost(server->url("https", c.listener, "/echo"), authHeaders(), "", 20s, 1 << 20);
    if (c.reason.empty()) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      continue;
    }
    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_NE(response.error().message().find(c.reason), std::string::npos) << response.error().message();
    // Callers tell failures apart with is(), so a refused certificate must not pass for a
    // time-out.
    EXPECT_FALSE(response.error().is(errTimeout()));
    EXPECT_EQ(response.error().message().find(kSecret), std::string::npos);
  }
}

TEST_F(NetHttpPost, ServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 4, kRequests = 5;
  // One slot per thread, written only by that thread and read after the join, so no lock is
  // needed. A later failure in a thread replaces an earlier one.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto response = httpPost(server->url("https", "tls", "/echo"), {}, body, 20s, 1 << 20);
        auto seen = response ? nlohmann::json::parse(response->body, nullptr, false) : nlohmann::json();
        if (!response) {
          failures[t] = response.error().message();
        } else if (seen.is_discarded() || seen["body"] != base64Encode(body)) {
          failures[t] = "wrong answer to " + body + ": " + response->body;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(NetHttpPost, TimeOutMustBePositive) {
  // Zero is refused like a negative value; it does not mean waiting without a limit.
  for (auto timeout : {0ms, -5ms}) {
    auto response = httpPost(server->url("https", "tls", "/echo"), {}, "", timeout, 100);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().ends_with(": invalid time-out")) << response.error().message();
  }
}

}  // namespace
}  // namespace qva::net
