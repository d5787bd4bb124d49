/*
 * Exercises the single heartbeat POST and the loop that repeats it, without a network and, except
 * for one case, without real waiting. The single-request tests hand postHeartbeat a FakeHttp,
 * which records the request and returns a scripted answer, and compare that record with literal
 * text. The loop tests go through LoopRun, whose hook inside the fake request notes the time,
 * moves the clock and asks for the stop. Because heartbeatLoop runs on the test's own thread and
 * returns only once stopped, a run whose stop never comes would hang.
 */
#include "gateway/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "gateway/testfakes.h"
#include "testing/skippingclock.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::fakeSeams;
using testing::kToken;
using testing::LogCapture;
using testing::SkippingClock;

Config config(std::string heartbeatUrl = "") {
  Config c;
  c.Gateway = "gw.example:8443";
  c.PracticeID = "p-1";
  c.Token = kToken;
  c.HeartbeatURL = std::move(heartbeatUrl);
  return c;
}

TEST(PostHeartbeat, BodyHasItsKeysInByteOrderWithTunnelOnlyWhenGiven) {
  const std::string v = QVA_VERSION;
  struct Case {
    std::string name;
    // No value and false are different cases: without a value the tunnel key is left out, while
    // false is sent as {"online":false}.
    std::optional<bool> tunnel;
    bool desktopSession, exited;
    std::string hostname, body;
  } cases[] = {
      {"agent, signaling up", true, true, false, "office-pc",
       R"({"agentVersion":")" + v + R"(","desktopSession":true,"exited":false,"hostname":"office-pc","practiceId":"p-1","tunnel":{"online":true}})"},
      {"agent, signaling down", false, true, false, "office-pc",
       R"({"agentVersion":")" + v + R"(","desktopSession":true,"exited":false,"hostname":"office-pc","practiceId":"p-1","tunnel":{"online":false}})"},
      {"service with a session", std::nullopt, true, false, "office-pc",
       R"({"agentVersion":")" + v + R"(","desktopSession":true,"exited":false,"hostname":"office-pc","practiceId":"p-1"})"},
      {"service, switched off from the tray", false, false, true, "office-pc",
       R"({"agentVersion":")" + v + R"(","desktopSession":false,"exited":true,"hostname":"office-pc","practiceId":"p-1","tunnel":{"online":false}})"},
      {"host name unreadable", true, true, false, "",
       R"({"agentVersion":")" + v + R"(","desktopSession":true,"exited":false,"hostname":"","practiceId":"p-1","tunnel":{"online":true}})"},
      {"host name with quotes and non-ASCII letters", true, true, false, "B\xc3\xbcro \"2\"",
       R"({"agentVersion":")" + v + R"(","desktopSession":true,"exited":false,"hostname":"B)" "\xc3\xbc" R"(ro \"2\"","practiceId":"p-1","tunnel":{"online":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps the call count to this case. With no answer scripted it replies
    // 200, which lets the post succeed.
    FakeHttp http;
    ASSERT_TRUE(postHeartbeat(config(), c.tunnel, c.desktopSession, c.exited, fakeSeams(http, c.hostname)));
    ASSERT_EQ(http.calls.size(), 1u);
    EXPECT_EQ(http.calls[0].body, c.body);
    EXPECT_EQ(http.calls[0].url, "https://gw.example:8443/agent/heartbeat");
    EXPECT_EQ(http.calls[0].headers,
              (net::Headers{{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}}));
    EXPECT_EQ(http.calls[0].timeout, heartbeatTimeout);
    EXPECT_EQ(http.calls[0].maxBytes, 0u) << "the answer's body is not read";
  }
  EXPECT_LT(heartbeatTimeout, heartbeatPeriod) << "a silent gateway must not hold the loop past a tick";
}

TEST(PostHeartbeat, GoesToTheConfiguredAddressAndOnlyOverHttps) {
  const std::string refused = "heartbeat URL is not https; the token is only sent over TLS";
  struct Case {
    std::string heartbeatUrl, url, error;
  } cases[] = {
      {"", "https://gw.example:8443/agent/heartbeat", ""},
      {"https://hb.example/v2/beat?site=3", "https://hb.example/v2/beat?site=3", ""},
      {"HTTPS://hb.example/beat", "HTTPS://hb.example/beat", ""},
      {"http://hb.example/beat", "", refused},
      {"hb.example/beat", "", refused},
      {"wss://hb.example/beat", "", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heartbeatUrl);
    FakeHttp http;
    auto sent = postHeartbeat(config(c.heartbeatUrl), true, true, false, fakeSeams(http));
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      ASSERT_EQ(http.calls.size(), 1u);
      EXPECT_EQ(http.calls[0].url, c.url);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.error);
      // The refusal has to come before the request is made, since the request's headers already
      // carry the token.
      EXPECT_TRUE(http.calls.empty());
    }
  }
}

TEST(PostHeartbeat, AnyStatusBelowFourHundredIsSuccess) {
  // 399 and 400 sit on either side of the limit; a redirect such as 302 counts as success.
  const int statuses[] = {200, 202, 204, 302, 399, 400, 401, 404, 500, 503};
  for (int status : statuses) {
    SCOPED_TRACE(status);
    FakeHttp http;
    http.answer(status, "ignored body");
    auto sent = postHeartbeat(config(), true, true, false, fakeSeams(http));
    if (status < 400) {
      EXPECT_TRUE(sent) << sent.error().message();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), fmt::format("heartbeat HTTP {}", status));
    }
  }
  const Error down("Post \"https://gw.example:8443/agent/heartbeat\": dial tcp: connection refused");
  FakeHttp http;
  http.answerError(down);
  auto sent = postHeartbeat(config(), true, true, false, fakeSeams(http));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(down));
  // An equal message shows that no prefix such as "heartbeat:" was added on the way; the loop adds
  // that when it logs.
  EXPECT_EQ(sent.error().message(), down.message());
}

// Runs the loop on a clock that moves only when the loop sleeps or a fake request takes time. Heartbeat
// i takes durations[i] (0 when not given), and a stop is requested from inside heartbeat number stopAfter.
struct LoopRun {
  FakeHttp http;
  SkippingClock clock{Clock::time_point(1000h)};
  std::stop_source stop;
  std::vector<std::chrono::seconds> durations;
  // Must be at least 1: the count is compared after a heartbeat has been recorded, so 0 would
  // never match and the loop would not end.
  std::size_t stopAfter = 1;
  std::vector<std::chrono::seconds> sentAt;

  void run(std::function<bool()> connected = [] { return true; }) {
    http.during = [this] {
      // Recorded before the clock advances, so sentAt holds when a heartbeat began, not when it
      // finished.
      sentAt.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()));
      if (sentAt.size() <= durations.size()) clock.advance(durations[sentAt.size() - 1]);
      // The stop arrives while the heartbeat is still in progress, so that one completes and the
      // loop notices the stop before the next.
      if (sentAt.size() == stopAfter) stop.request_stop();
    };
    heartbeatLoop(config(), std::move(connected), stop.get_token(), clock, fakeSeams(http));
  }
};

// With a first heartbeat of 45s, the one sent at 30s ends at 75s. The 60s tick has passed, so one
// goes out at 75s and the next tick moves to 90s. With 75s it ends at 105s; the ticks at 60s and
// 90s yield a single catch-up at 105s, then 120s. The fake records the timeout without enforcing
// it, so durations may exceed heartbeatTimeout.
TEST(HeartbeatLoop, SendsEveryThirtySecondsAndCatchesUpOnceAfterASlowOne) {
  using S = std::vector<std::chrono::seconds>;
  struct Case {
    std::string name;
    S durations;
    std::size_t stopAfter;
    S want;  // when each heartbeat went out, from the start of the loop
  } cases[] = {
      {"first one after thirty seconds, then every thirty", {}, 4, {30s, 60s, 90s, 120s}},
      {"a slow one inside the period keeps the grid", {29s}, 3, {30s, 60s, 90s}},
      {"one tick missed: one at once, then the grid", {45s}, 4, {30s, 75s, 90s, 120s}},
      {"two ticks missed: still only one at once", {75s}, 4, {30s, 105s, 120s, 150s}},
      {"a slow catch-up catches up once more", {45s, 40s}, 4, {30s, 75s, 115s, 120s}},
      {"a stop while a tick is owed sends nothing more", {75s}, 1, {30s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun loop;
    loop.durations = c.durations;
    loop.stopAfter = c.stopAfter;
    loop.run();
    EXPECT_EQ(loop.sentAt, c.want);
  }
}

TEST(HeartbeatLoop, ReportsTheSignalingStateOfEachTick) {
  LoopRun loop;
  loop.stopAfter = 3;
  std::vector<bool> states{true, false, true};
  std::size_t asked = 0;
  // The loop must ask exactly once per heartbeat: a second call would shift the later states and
  // index past the three entries.
  loop.run([&] { return static_cast<bool>(states[asked++]); });
  ASSERT_EQ(loop.http.calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto body = json::parse(loop.http.calls[i].body);
    ASSERT_TRUE(body);
    // vector<bool> yields a proxy object, so the cast gives the comparison a plain bool.
    EXPECT_EQ((*body)["tunnel"]["online"], static_cast<bool>(states[i]));
    EXPECT_EQ((*body)["desktopSession"], true);
    EXPECT_EQ((*body)["exited"], false);
  }
}

TEST(HeartbeatLoop, StopEndsItAtOnce) {
  {
    SCOPED_TRACE("stopped before it starts");
    LoopRun loop;
    loop.stop.request_stop();
    loop.run();
    EXPECT_TRUE(loop.http.calls.empty());
    // The clock has not moved, so the stop was seen before skipping ahead to the first tick.
    EXPECT_EQ(loop.clock.elapsed(), 0s);
  }
  {
    SCOPED_TRACE("the real clock, stopped while it waits for the first tick");
    FakeHttp http;
    std::stop_source stop;
    const auto began = std::chrono::steady_clock::now();
    // Declared after stop, so its destructor joins the thread before the stop source it refers to
    // is destroyed.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    heartbeatLoop(config(), [] { return true; }, stop.get_token(), steadyClock(), fakeSeams(http));
    // The bound lies well below the 30-second first tick, so a wait that ignored the stop would
    // exceed it, while a slow machine has room to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(http.calls.empty());
  }
}

TEST(HeartbeatLoop, LogsARunOfTheSameFailureOnceAndNeverTheToken) {
  LogCapture logs;
  LoopRun loop;
  const Error down(R"(Post "https://gw.example:8443/agent/heartbeat": dial tcp: connection refused)");
  // The answer's body echoes the token; the logged text is built from the status alone, so the
  // echo must not show up.
  loop.http.answer(401, kToken);
  loop.http.answer(401, "");
  loop.http.answer(204, "");  // a success: the same failure afterwards is news again
  loop.http.answer(401, "");
  loop.http.answerError(down);
  loop.http.answerError(down);
  loop.http.answer(500, "");
  loop.http.answerError(down);  // differs from the last one logged
  loop.http.answer(200, "");
  // Matches the nine scripted answers, so none is left over and the fake's default 200 is never
  // used.
  loop.stopAfter = 9;
  loop.run();
  ASSERT_EQ(loop.http.calls.size(), 9u);
  const std::vector<std::string> want{
      "heartbeat: heartbeat HTTP 401",
      "heartbeat: heartbeat HTTP 401",
      "heartbeat: " + down.message(),
      "heartbeat: heartbeat HTTP 500",
      "heartbeat: " + down.message(),
  };
  // Comparing the whole list checks order and count: the second 401 and the second refused
  // connection in a row add no line.
  EXPECT_EQ(logs.messages(), want);
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  // The token belongs in the Authorization header, so the headers are left out of this search.
  for (const auto& call : loop.http.calls) {
    EXPECT_EQ(call.url.find(kToken), std::string::npos);
    EXPECT_EQ(call.body.find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace qva
