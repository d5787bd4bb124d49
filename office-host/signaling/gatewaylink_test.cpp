#include "signaling/gatewaylink.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <map>

#include "signaling/testhost.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using namespace hosttest;
using std::chrono::nanoseconds;
using testing::LogCapture;

// ---- back-off ----------------------------------------------------------------------------------

TEST(HostBackoff, NextWaitAndDelay) {
  struct Case {
    nanoseconds delay, lived, wait, next;
  };
  const Case cases[] = {
      {1s, 0s, 1s, 2s},      {2s, 0s, 2s, 4s},     {8s, 0s, 8s, 16s},     {16s, 0s, 16s, 16s},
      {16s, 29s, 16s, 16s},  {16s, 30s, 1s, 2s},   {4s, 45s, 1s, 2s},     {0s, 0s, 1s, 2s},
      {500ms, 0s, 1s, 2s},   {12s, 1s, 12s, 16s},  {8s, 29'999ms, 8s, 16s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("delay {}ns lived {}ns", c.delay.count(), c.lived.count()));
    const BackoffStep step = nextBackoff(c.delay, c.lived);
    EXPECT_EQ(step.wait, c.wait);
    EXPECT_EQ(step.next, c.next);
  }
}

enum class Outcome { ticketFails, dialFails, helloFails, connects };

struct Attempt {
  Outcome outcome;
  nanoseconds lived;  // how long the attempt takes, ticket call to failure
};

struct Scenario {
  const char* name;
  std::vector<Attempt> attempts;
  std::vector<int> waits;  // seconds
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class HostBackoffLoop : public HostTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(HostBackoffLoop, RetryWaitsAndLogLines) {
  const Scenario& scenario = GetParam();
  clockOverride = &skippingClock;
  for (std::size_t i = 0; i < scenario.attempts.size(); ++i)
    if (scenario.attempts[i].outcome == Outcome::ticketFails)
      ticketFailures.emplace(static_cast<int>(i) + 1, Error("ticket HTTP 503: busy"));
  onTicket = [&](int n) {
    const Attempt& a = scenario.attempts.at(n - 1);
    skippingClock.advance(a.lived);
    if (a.outcome == Outcome::helloFails) addConnection()->failWrites(Error("broken pipe"));
    if (a.outcome == Outcome::connects) addConnection()->drop(Error("gateway went away"));
  };
  skippingClock.onSleep = [&](Clock::time_point) {
    if (skippingClock.lengths().size() == scenario.attempts.size()) host->stop();
  };
  makeHost();
  startRun();
  joinRun();

  std::vector<nanoseconds> expectedWaits;
  std::vector<std::string> expectedLines;
  for (std::size_t i = 0; i < scenario.attempts.size(); ++i) {
    static const std::map<Outcome, std::string> errors = {{Outcome::ticketFails, "ticket HTTP 503: busy"},
                                                         {Outcome::dialFails, "connection refused"},
                                                         {Outcome::helloFails, "broken pipe"},
                                                         {Outcome::connects, "gateway went away"}};
    expectedWaits.push_back(std::chrono::seconds(scenario.waits.at(i)));
    expectedLines.push_back(
        fmt::format("host: {}; retry in {}s", errors.at(scenario.attempts[i].outcome), scenario.waits[i]));
  }
  EXPECT_EQ(skippingClock.lengths(), expectedWaits);
  EXPECT_EQ(capture->linesWith("; retry in "), expectedLines);
  EXPECT_EQ(ticketCount(), static_cast<int>(scenario.attempts.size())) << "no attempt after stop";
}

constexpr Attempt down{Outcome::dialFails, 0s};
INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostBackoffLoop,
    ::testing::Values(
        Scenario{"gateway down", {down, down, down, down, down, down, down}, {1, 2, 4, 8, 16, 16, 16}},
        Scenario{"closed right after hello",
                 {{Outcome::helloFails, 0s}, {Outcome::connects, 5s}, {Outcome::connects, 5s},
                  {Outcome::helloFails, 0s}, {Outcome::connects, 29s}, {Outcome::connects, 5s}},
                 {1, 2, 4, 8, 16, 16}},
        Scenario{"a connection that lived 45 s starts again at 1 s",
                 {down, down, down, {Outcome::connects, 45s}, down, down},
                 {1, 2, 4, 1, 2, 4}},
        Scenario{"30 s is settled, 29 s is not",
                 {down, down, {Outcome::connects, 29s}, down, {Outcome::connects, 30s}, down},
                 {1, 2, 4, 8, 1, 2}},
        Scenario{"a slow failed ticket call counts as a long attempt",
                 {{Outcome::ticketFails, 0s}, {Outcome::ticketFails, 0s}, down, {Outcome::ticketFails, 35s}, down},
                 {1, 2, 4, 1, 2}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string_view(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// ---- connecting ----------------------------------------------------------------------------------

using HostConnect = HostTest;

TEST_F(HostConnect, EveryConnectionSaysHelloWithAFreshTicket) {
  auto first = addConnection();
  auto second = addConnection();
  makeHost();
  EXPECT_FALSE(host->connected());
  startRun();
  ASSERT_TRUE(first->waitIdle());
  EXPECT_EQ(first->frames(), std::vector{hello(1)});
  EXPECT_TRUE(host->connected()) << "connected as soon as the WebSocket is open, before any ready";

  first->drop(Error("websocket: close 1006 (abnormal closure)"));
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_FALSE(host->connected());
  EXPECT_TRUE(first->closed()) << "the failed connection is closed";

  clock->advance(clock->lengths().back());  // to the end of the wait
  ASSERT_TRUE(second->waitIdle());
  EXPECT_EQ(second->frames(), std::vector{hello(2)});
  EXPECT_TRUE(host->connected());
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"host: signaling connected",
                                                        "host: websocket: close 1006 (abnormal closure); retry in 1s",
                                                        "host: signaling connected"}));
}

TEST_F(HostConnect, WriteWithoutAConnectionIsNotConnected) {
  makeHost();
  auto sent = host->write(parsed(R"({"type":"signal"})"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(errNotConnected()));
  EXPECT_EQ(sent.error().message(), "not connected");
}

TEST_F(HostConnect, WithNothingInjectedTheGatewayClientAndTheSteadyClockServe) {
  config.Gateway = "127.0.0.1:1";  // refused at once, never proxied
  host = newHost(config);
  startRun();
  ASSERT_TRUE(capture->waitForPart("; retry in 1s"));
  stopAndJoin();
  const auto lines = capture->linesWith("; retry in ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("host: ")) << lines[0];
  EXPECT_NE(lines[0].find("127.0.0.1:1/signal/ticket"), std::string::npos) << "the ticket call failed: " << lines[0];
}

// ---- stopping ----------------------------------------------------------------------------------

using HostStop = HostTest;

TEST_F(HostStop, WhileWaitingToRetry) {
  makeHost();  // no connection to be had
  startRun();
  ASSERT_TRUE(clock->waitForSleepers(1));
  stopAndJoin();
  EXPECT_EQ(dialCount(), 1);
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"host: connection refused; retry in 1s"});
}

TEST_F(HostStop, BeforeRunNothingStarts) {
  makeHost();
  host->stop();
  startRun();
  joinRun();
  EXPECT_EQ(ticketCount(), 0);
  EXPECT_TRUE(capture->lines().empty());
}

TEST_F(HostStop, DuringTheDialTheNewConnectionIsClosedUnused) {
  auto conn = addConnection();
  onDial = [this] { host->stop(); };
  makeHost();
  startRun();
  joinRun();
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(conn->frames().empty()) << "no hello after stop";
  EXPECT_FALSE(host->connected());
  EXPECT_TRUE(capture->lines().empty()) << "no retry announced that will not be made";
}

TEST_F(HostStop, DuringTheTicketCallNoRetryIsAnnounced) {
  onTicket = [this](int) { host->stop(); };
  ticketFailures.emplace(1, Error("Post \"https://gw.test:8443/signal/ticket\": context canceled"));
  makeHost();
  startRun();
  joinRun();
  EXPECT_EQ(ticketCount(), 1);
  EXPECT_EQ(dialCount(), 0);
  EXPECT_TRUE(capture->lines().empty());
  EXPECT_TRUE(clock->lengths().empty());
}

TEST_F(HostStop, EndsAWriteBlockedOnTheNetwork) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  conn->blockWrites();
  auto s = session(0);
  std::thread sender([s] { s->send(parsed(R"({"kind":"candidate"})")); });  // holds the host lock, stuck
  ASSERT_TRUE(conn->waitWriteBlocked());

  auto stopped = std::async(std::launch::async, [h = host] { h->stop(); });
  if (stopped.wait_for(kPatience) != std::future_status::ready) {
    std::fputs("stop() waited for a write that never ends\n", stderr);
    std::abort();
  }
  sender.join();
  joinRun();
  EXPECT_EQ(s->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_FALSE(host->connected());
}

// ---- the real clock -----------------------------------------------------------------------------

// The steady clock with every back-off a day long: only the host's stop can end the wait.
class DayLongWaits final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    qva::waitFor(woken, lock, stop, 24h, [] { return false; });
    return !stop.stop_requested();
  }
};

TEST_F(HostStop, EndsABackOffWaitOnTheRealClock) {
  DayLongWaits dayLong;
  HostDeps deps;
  deps.ticket = []() -> Result<TicketResult> { return fail("ticket HTTP 503: busy"); };
  deps.dial = []() -> Result<std::unique_ptr<net::WebSocketConnection>> { return fail("not reached"); };
  deps.clock = &dayLong;
  host = newHost(config, std::move(deps));
  startRun();
  ASSERT_TRUE(capture->waitFor("host: ticket HTTP 503: busy; retry in 1s"));
  stopAndJoin();  // aborts the test if run() is still waiting
}

// ---- the link on its own --------------------------------------------------------------------------

TEST(GatewayLink, HandsEveryMessageOverInOrderAndWritesOnlyWhileConnected) {
  auto capture = std::make_shared<LogCapture>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({capture});
  testing::FakeClock clock;  // never moved: a back-off wait lasts until the stop
  auto conn = std::make_shared<FakeConnection>();
  std::mutex mu;
  std::vector<std::string> handed;
  bool dialed = false;
  GatewayLink link({.ticket = []() -> Result<TicketResult> { return TicketResult{"ticket-1", {iceOf(1)}}; },
                    .dial = [&]() -> Result<std::unique_ptr<net::WebSocketConnection>> {
                      std::lock_guard lock(mu);
                      if (std::exchange(dialed, true)) return fail("connection refused");
                      return std::make_unique<ConnectionHandle>(conn);
                    },
                    .clock = &clock,
                    .onMessage =
                        [&](std::string_view text) {
                          std::lock_guard lock(mu);
                          handed.emplace_back(text);
                        }});
  auto early = link.write(parsed("{}"));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(errNotConnected()));
  std::thread runner([&] { link.run(); });
  struct StopOnFailure {
    GatewayLink& link;
    std::thread& runner;
    ~StopOnFailure() {
      link.stop();
      if (runner.joinable()) runner.join();
    }
  } stopOnFailure{link, runner};
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(link.connected());
  for (const char* text : {"first", R"({"type":"ready"})", ""}) conn->push(text);
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(link.write(parsed(R"({"type":"signal"})")));
  EXPECT_EQ(link.freshIce(), std::vector{iceOf(1)});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handed, (std::vector<std::string>{"first", R"({"type":"ready"})", ""})) << "as read, unparsed";
  }
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{hello(1), "{\"type\":\"signal\"}\n"}));

  link.stop();
  runner.join();
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(link.connected());
  auto late = link.write(parsed("{}"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errNotConnected()));
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"host: signaling connected"});
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
}

}  // namespace
}  // namespace qva
