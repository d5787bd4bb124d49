#include "signaling/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "net/neterrors.h"
#include "testing/logcapture.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Bound on every wait for another thread, so that a fault fails a test instead of hanging it.
constexpr auto kPatience = 10s;
constexpr char kToken[] = "tok-Zq8x-must-never-be-logged";

using testing::LogCapture;

// The gateway's end of one signaling connection: scripted incoming messages, recorded frames, and
// a read that blocks until more is scripted, the gateway drops the connection or close() is called.
class FakeConnection {
 public:
  void push(std::string text) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(text));
    }
    cv_.notify_all();
  }

  // The gateway goes away: once the scripted messages are read, the next read fails with err.
  void drop(Error err) {
    {
      std::lock_guard lock(mu_);
      failure_ = std::move(err);
    }
    cv_.notify_all();
  }

  void failWrites(Error err) {
    std::lock_guard lock(mu_);
    writeFailure_ = std::move(err);
  }

  // Writes block, as under TCP back-pressure, until the connection is closed.
  void blockWrites() {
    std::lock_guard lock(mu_);
    blockWrites_ = true;
  }

  Result<std::string> readText(std::size_t maxBytes) {
    std::unique_lock lock(mu_);
    if (maxBytes == 0) return fail("read without a size bound");
    readerWaiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || failure_ || !incoming_.empty(); });
    readerWaiting_ = false;
    if (closed_) return fail(net::errClosed());
    if (!incoming_.empty()) {
      std::string text = std::move(incoming_.front());
      incoming_.pop_front();
      return text;
    }
    return fail(*failure_);
  }

  Result<void> writeText(std::string_view text) {
    if (writers_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();  // widens the window in which a second writer would be seen
    Result<void> result;
    {
      std::unique_lock lock(mu_);
      if (blockWrites_ && !closed_) {
        writeBlocked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_; });
      }
      if (closed_)
        result = fail(net::errClosed());
      else if (writeFailure_)
        result = fail(*writeFailure_);
      else
        frames_.emplace_back(text);
    }
    cv_.notify_all();
    writers_.fetch_sub(1);
    return result;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The reader is blocked with nothing left to hand it: everything pushed so far has been handled.
  bool waitIdle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return readerWaiting_ && incoming_.empty(); });
  }

  bool waitFrames(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return frames_.size() >= n; });
  }

  bool waitWriteBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return writeBlocked_; });
  }

  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> incoming_;
  std::optional<Error> failure_;
  std::optional<Error> writeFailure_;
  std::vector<std::string> frames_;
  bool closed_ = false;
  bool readerWaiting_ = false;
  bool blockWrites_ = false;
  bool writeBlocked_ = false;
  std::atomic<int> writers_{0};
  std::atomic<bool> overlapped_{false};
};

// What the host holds; the test keeps the FakeConnection behind it.
class ConnectionHandle final : public net::WebSocketConnection {
 public:
  explicit ConnectionHandle(std::shared_ptr<FakeConnection> conn) : conn_(std::move(conn)) {}
  Result<std::string> readText(std::size_t maxBytes) override { return conn_->readText(maxBytes); }
  Result<void> writeText(std::string_view text) override { return conn_->writeText(text); }
  void close() override { conn_->close(); }

 private:
  std::shared_ptr<FakeConnection> conn_;
};

// Time that moves only when told. Sleeps either return at once, moving time on to the deadline, or
// block until release() or the host's stop.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool autoAdvance) : autoAdvance_(autoAdvance) {}

  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    std::function<void()> hook;
    {
      std::unique_lock lock(mu_);
      waits_.push_back(deadline - now_);
      cv_.notify_all();
      if (!autoAdvance_) cv_.wait(lock, stop, [&] { return releases_ > 0; });
      if (stop.stop_requested()) return false;
      if (!autoAdvance_) --releases_;
      now_ = std::max(now_, deadline);
      hook = onSleep;
    }
    if (hook) hook();  // may stop the host, which ends this wait
    return !stop.stop_requested();
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      ++releases_;
    }
    cv_.notify_all();
  }

  bool waitSleeping(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return waits_.size() >= n; });
  }

  std::vector<nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::function<void()> onSleep;  // set before the host runs

 private:
  const bool autoAdvance_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{};
  std::vector<nanoseconds> waits_;
  int releases_ = 0;
};

// What one fake session was given and what happened to it.
class SessionLog {
 public:
  SessionLog(std::vector<IceServer> ice, SessionSend send) : ice(std::move(ice)), send(std::move(send)) {}
  const std::vector<IceServer> ice;
  const SessionSend send;

  void record(std::string_view event) {
    std::lock_guard lock(mu_);
    events_.emplace_back(event);
  }
  void addSignal(const json::Value& payload) {
    std::lock_guard lock(mu_);
    signals_.push_back(payload);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<json::Value> signals() {
    std::lock_guard lock(mu_);
    return signals_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;  // "start", "close"
  std::vector<json::Value> signals_;
};

class FakeSession final : public HostSession {
 public:
  FakeSession(std::shared_ptr<SessionLog> log, Result<void> startResult)
      : log_(std::move(log)), startResult_(std::move(startResult)) {}
  Result<void> start() override {
    log_->record("start");
    return startResult_;
  }
  void handleSignal(const json::Value& payload) override { log_->addSignal(payload); }
  void close() override { log_->record("close"); }

 private:
  std::shared_ptr<SessionLog> log_;
  Result<void> startResult_;
};

IceServer iceOf(int n) {
  return {{fmt::format("turn:relay.test:3478?n={}", n)}, fmt::format("user-{}", n), fmt::format("cred-{}", n)};
}

std::string hello(int ticket) { return fmt::format(R"({{"ticket":"ticket-{}","type":"hello"}})", ticket) + "\n"; }

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({capture});
    config.Gateway = "gw.test:8443";
    config.PracticeID = "practice-7";
    config.Token = kToken;
  }

  void TearDown() override {
    if (runner.joinable()) stopAndJoin();
    for (const auto& line : capture->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  }

  std::shared_ptr<Host> makeHost() {
    HostDeps deps;
    deps.ticket = [this]() -> Result<TicketResult> {
      int n;
      std::function<void(int)> hook;
      {
        std::lock_guard lock(mu);
        n = ++ticketCalls;
        hook = onTicket;
      }
      if (hook) hook(n);
      std::lock_guard lock(mu);
      if (auto it = ticketFailures.find(n); it != ticketFailures.end()) return fail(it->second);
      return TicketResult{fmt::format("ticket-{}", n), {iceOf(n)}};
    };
    deps.dial = [this]() -> Result<std::unique_ptr<net::WebSocketConnection>> {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu);
        ++dials;
        hook = onDial;
      }
      if (hook) hook();
      std::lock_guard lock(mu);
      if (dialQueue.empty()) return fail("connection refused");
      auto next = std::move(dialQueue.front());
      dialQueue.pop_front();
      return std::make_unique<ConnectionHandle>(std::move(next));
    };
    if (withSessions) {
      deps.newSession = [this](std::vector<IceServer> ice, SessionSend send) -> Result<std::shared_ptr<HostSession>> {
        std::function<void()> hook;
        {
          std::lock_guard lock(mu);
          hook = onCreate;
        }
        if (hook) hook();
        std::lock_guard lock(mu);
        if (createFailure) return fail(*createFailure);
        auto log = std::make_shared<SessionLog>(std::move(ice), std::move(send));
        sessions.push_back(log);
        return std::make_unique<FakeSession>(log, startResult);
      };
    }
    deps.clock = clock.get();
    host = newHost(config, std::move(deps));
    return host;
  }

  std::shared_ptr<FakeConnection> addConnection() {
    auto conn = std::make_shared<FakeConnection>();
    std::lock_guard lock(mu);
    dialQueue.push_back(conn);
    return conn;
  }

  void startRun() {
    runEnded = std::promise<void>();
    runner = std::thread([h = host, &ended = runEnded] {
      h->run();
      ended.set_value();
    });
  }

  void joinRun() {
    if (runEnded.get_future().wait_for(kPatience) != std::future_status::ready) {
      std::fputs("run() did not return after stop()\n", stderr);
      std::abort();
    }
    runner.join();
  }

  void stopAndJoin() {
    host->stop();
    joinRun();
  }

  // A host that has said hello on a fresh connection and waits for the gateway's messages.
  std::shared_ptr<FakeConnection> connect() {
    auto conn = addConnection();
    if (!host) makeHost();
    startRun();
    EXPECT_TRUE(conn->waitIdle());
    return conn;
  }

  std::shared_ptr<SessionLog> session(std::size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  std::size_t sessionCount() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
  int ticketCount() {
    std::lock_guard lock(mu);
    return ticketCalls;
  }
  int dialCount() {
    std::lock_guard lock(mu);
    return dials;
  }

  Config config;
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(false);
  std::shared_ptr<Host> host;
  std::thread runner;
  std::promise<void> runEnded;

  // The scripts the fakes follow. The host calls the fakes from its own task: change these under
  // mu once it runs.
  std::mutex mu;
  int ticketCalls = 0;
  std::map<int, Error> ticketFailures;  // by call, counting from 1
  std::function<void(int)> onTicket;
  int dials = 0;
  std::function<void()> onDial;
  std::deque<std::shared_ptr<FakeConnection>> dialQueue;  // empty: the dial is refused
  bool withSessions = true;
  std::function<void()> onCreate;
  std::optional<Error> createFailure;
  Result<void> startResult;
  std::vector<std::shared_ptr<SessionLog>> sessions;
};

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
  clock = std::make_shared<FakeClock>(true);
  for (std::size_t i = 0; i < scenario.attempts.size(); ++i)
    if (scenario.attempts[i].outcome == Outcome::ticketFails)
      ticketFailures.emplace(static_cast<int>(i) + 1, Error("ticket HTTP 503: busy"));
  onTicket = [&](int n) {
    const Attempt& a = scenario.attempts.at(n - 1);
    clock->advance(a.lived);
    if (a.outcome == Outcome::helloFails) addConnection()->failWrites(Error("broken pipe"));
    if (a.outcome == Outcome::connects) addConnection()->drop(Error("gateway went away"));
  };
  clock->onSleep = [&] {
    if (clock->waits().size() == scenario.attempts.size()) host->stop();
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
  EXPECT_EQ(clock->waits(), expectedWaits);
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
  ASSERT_TRUE(clock->waitSleeping(1));
  EXPECT_FALSE(host->connected());
  EXPECT_TRUE(first->closed()) << "the failed connection is closed";

  clock->release();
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

// ---- gateway messages ----------------------------------------------------------------------------

using HostMessages = HostTest;

TEST_F(HostMessages, ReadyIsLoggedAndChangesNothing) {
  auto conn = connect();
  conn->push(R"({"type":"ready","peers":3,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"host: signaling connected", "host: ready"}));
  EXPECT_EQ(conn->frames(), std::vector{hello(1)});
  EXPECT_TRUE(host->connected());
}

TEST_F(HostMessages, MalformedAndUnknownMessagesAreIgnoredWithoutALogLine) {
  auto conn = connect();
  const char* ignored[] = {
      R"([{"type":"ready"}])",
      R"("ready")",
      "42",
      "null",
      "not json at all",
      R"({"type":"client-joined","peerId":"p1")",
      "",
      "{}",
      R"({"type":5,"peerId":"p1"})",
      R"({"type":null})",
      R"({"type":"hello","ticket":"t"})",
      R"({"type":"READY"})",
      R"({"type":"client-gone","peerId":"p1"})",
      R"({"type":"signal","from":7,"payload":{"kind":"answer"}})",
  };
  for (const char* text : ignored) conn->push(text);
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"host: signaling connected"});
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_EQ(conn->frames(), std::vector{hello(1)});

  // Still reading, and keys match without regard to case.
  conn->push(R"({"Type":"client-joined","PEERID":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(capture->waitFor("host: client p1 joined"));
  EXPECT_EQ(sessionCount(), 1u);
}

TEST_F(HostMessages, SignalsReachTheSessionOfTheirPeerOnly) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 2u);

  // Payloads go over as they came, key order and number forms included.
  const std::string answer = R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","kind":"answer"})";
  const std::string candidate =
      R"({"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null},"w":1.0})";
  conn->push(R"({"type":"signal","from":"p2","payload":)" + answer + "}");
  conn->push(R"({"type":"signal","from":"p1","payload":)" + candidate + "}");
  conn->push(R"({"type":"signal","from":"nobody","payload":{"kind":"answer"}})");
  conn->push(R"({"type":"signal","payload":{"kind":"answer"}})");
  conn->push(R"({"type":"signal","from":"p1"})");
  ASSERT_TRUE(conn->waitIdle());

  auto p1 = session(0)->signals();
  auto p2 = session(1)->signals();
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(json::dump(p1[0]), candidate);
  EXPECT_TRUE(p1[1].is_null()) << "a missing payload arrives empty";
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(json::dump(p2[0]), answer);
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                                        "host: client p2 joined"}))
      << "signals for unknown peers are dropped silently";
}

// ---- sessions ----------------------------------------------------------------------------------

using HostSessions = HostTest;

TEST_F(HostSessions, JoinRegistersAndStartsASessionThatSendsInSignalEnvelopes) {
  auto conn = connect();
  EXPECT_FALSE(host->viewing());
  conn->push(R"({"type":"client-joined","peerId":"p\"1","staff":true,"viewer":"v-9","who":"Ann"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 1u);
  auto s = session(0);
  EXPECT_EQ(s->events(), std::vector<std::string>{"start"}) << "started before the next message is read";
  EXPECT_EQ(s->ice, std::vector{iceOf(2)}) << "fresh relay credentials, not the connection's";
  EXPECT_TRUE(host->viewing());

  s->send(parsed(R"({"kind":"offer","sdp":"v=0\r\n"})"));
  s->send(json::Value());
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{
                                hello(1),
                                R"({"payload":{"kind":"offer","sdp":"v=0\r\n"},"to":"p\"1","type":"signal"})"
                                "\n",
                                R"({"payload":null,"to":"p\"1","type":"signal"})"
                                "\n",
                            }));
}

TEST_F(HostSessions, FreshCredentialsFallBackToTheLastKnownList) {
  ticketFailures.emplace(2, Error("ticket HTTP 502: bad gateway"));
  ticketFailures.emplace(4, Error("Post \"https://gw.test:8443/signal/ticket\": timeout"));
  auto conn = connect();
  for (const char* peer : {"p1", "p2", "p3"}) conn->push(fmt::format(R"({{"type":"client-joined","peerId":"{}"}})", peer));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 3u);
  EXPECT_EQ(session(0)->ice, std::vector{iceOf(1)}) << "the connection's list";
  EXPECT_EQ(session(1)->ice, std::vector{iceOf(3)}) << "a fresh list";
  EXPECT_EQ(session(2)->ice, std::vector{iceOf(3)}) << "the last fresh list that was fetched";
  EXPECT_EQ(capture->linesWith("relay credentials"),
            (std::vector<std::string>{
                "host: new relay credentials: ticket HTTP 502: bad gateway; using the ones from connecting",
                "host: new relay credentials: Post \"https://gw.test:8443/signal/ticket\": timeout; using the ones "
                "from connecting"}));
}

TEST_F(HostSessions, ClientLeftClosesAndUnregistersOnlyThatPeer) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  conn->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  auto p1 = session(0), p2 = session(1);
  EXPECT_EQ(p1->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_TRUE(p1->signals().empty()) << "a departed peer's signals go nowhere";
  EXPECT_EQ(p2->events(), std::vector<std::string>{"start"});
  EXPECT_TRUE(host->viewing());

  conn->push(R"({"type":"client-left","peerId":"ghost"})");
  conn->push(R"({"type":"client-left"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(p2->events(), std::vector<std::string>{"start"}) << "unknown peers change nothing";
  EXPECT_TRUE(host->viewing());

  conn->push(R"({"type":"client-left","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(p2->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(capture->linesWith(" left"),
            (std::vector<std::string>{"host: client p1 left", "host: client ghost left", "host: client  left",
                                      "host: client p2 left"}));
}

TEST_F(HostSessions, ASecondJoinForThePeerReplacesAndClosesTheFirstSession) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 2u);
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_TRUE(session(0)->signals().empty());
  EXPECT_EQ(session(1)->events(), std::vector<std::string>{"start"});
  EXPECT_EQ(session(1)->signals().size(), 1u);

  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"})) << "closed once";
}

TEST_F(HostSessions, CreateAndStartFailuresAreLogged) {
  createFailure = Error("no peer connection");
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(host->viewing()) << "nothing registered";
  {
    std::lock_guard lock(mu);
    createFailure.reset();
    startResult = fail("create offer: no channels");
  }
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  conn->push(R"({"type":"signal","from":"p2","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(host->viewing()) << "a session that failed to start stays registered";
  EXPECT_EQ(session(0)->signals().size(), 1u);
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                      "host: session create: no peer connection", "host: client p2 joined",
                                      "host: session start: create offer: no channels"}));
}

TEST_F(HostSessions, WithoutASessionFactoryJoinsAreLoggedAndSkipped) {
  withSessions = false;
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(ticketCount(), 1) << "no relay credentials fetched for a session that cannot be made";
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                      "host: session create: no session support in this build",
                                      "host: client p1 left"}));
}

TEST_F(HostSessions, SessionsOutliveTheConnectionAndSendOnTheNextOne) {
  auto first = addConnection();
  auto second = addConnection();
  makeHost();
  startRun();
  ASSERT_TRUE(first->waitIdle());
  first->push(R"({"type":"client-joined","peerId":"p1"})");
  ASSERT_TRUE(first->waitIdle());
  auto s = session(0);

  first->drop(Error("EOF"));
  ASSERT_TRUE(clock->waitSleeping(1));
  s->send(parsed(R"({"kind":"candidate","n":1})"));  // lost: nothing to write on
  EXPECT_TRUE(host->viewing());
  EXPECT_EQ(first->frames(), std::vector{hello(1)}) << "a send while disconnected is lost";

  clock->release();
  ASSERT_TRUE(second->waitIdle());
  s->send(parsed(R"({"kind":"candidate","n":2})"));
  second->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(second->waitIdle());
  EXPECT_EQ(second->frames(),
            (std::vector<std::string>{hello(3), R"({"payload":{"kind":"candidate","n":2},"to":"p1","type":"signal"})"
                                                "\n"}));
  EXPECT_EQ(s->signals().size(), 1u);
  EXPECT_EQ(s->events(), std::vector<std::string>{"start"}) << "a reconnect leaves sessions alone";
}

// ---- admission ----------------------------------------------------------------------------------

using HostAdmission = HostTest;

TEST(HostJoin, ParseAndConsentNeed) {
  struct Case {
    const char* message;
    std::optional<bool> staff;
    const char* viewer;
    const char* who;
    bool askedWhenOn;
  };
  const Case cases[] = {
      {R"({"staff":true,"viewer":"v1","who":"Ann"})", true, "v1", "Ann", true},
      {R"({"staff":false,"viewer":"v1"})", false, "v1", "", false},
      {R"({"staff":null})", false, "", "", false},
      {R"({})", std::nullopt, "", "", true},
      {R"({"staff":"yes","viewer":5,"who":["Ann"]})", std::nullopt, "", "", true},
      {R"({"staff":1})", std::nullopt, "", "", true},
      {R"({"Staff":false,"VIEWER":"v2","Who":"Bo"})", false, "v2", "Bo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const JoinInfo join = parseJoin(parsed(c.message));
    EXPECT_EQ(join.staff, c.staff);
    EXPECT_EQ(join.viewer, c.viewer);
    EXPECT_EQ(join.who, c.who);
    Config config;
    EXPECT_FALSE(needsConsent(config, join));
    config.AskPermission = true;
    EXPECT_EQ(needsConsent(config, join), c.askedWhenOn);
  }
}

TEST_F(HostAdmission, ViewersThatNeedPermissionAreNotLetInUnasked) {
  config.AskPermission = true;
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"staff","staff":true})");
  conn->push(R"({"type":"client-joined","peerId":"unknown"})");
  conn->push(R"({"type":"client-joined","peerId":"customer","staff":false,"viewer":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 1u);
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{
                                  "host: signaling connected",
                                  "host: client staff joined",
                                  "host: cannot ask permission for staff in this build; not admitted",
                                  "host: client unknown joined",
                                  "host: cannot ask permission for unknown in this build; not admitted",
                                  "host: client customer joined",
                              }));
  session(0)->send(json::Value("x"));
  EXPECT_EQ(conn->frames().back(), std::string(R"({"payload":"x","to":"customer","type":"signal"})") + "\n");
}

// ---- the cap on sessions ------------------------------------------------------------------------

using HostCap = HostTest;

std::string joined(const std::string& peer) { return fmt::format(R"({{"type":"client-joined","peerId":"{}"}})", peer); }

TEST_F(HostCap, ViewersPastTheCapAreRefusedWithALineUntilOneLeaves) {
  auto conn = connect();
  for (std::size_t i = 0; i < maxSessions; ++i) conn->push(joined(fmt::format("p{}", i)));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions);
  const int ticketsBefore = ticketCount();

  conn->push(joined("one-too-many"));
  conn->push(R"({"type":"signal","from":"one-too-many","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), maxSessions) << "no session made";
  EXPECT_EQ(ticketCount(), ticketsBefore) << "no relay credentials fetched for a refused viewer";
  EXPECT_EQ(capture->linesWith("one-too-many"),
            (std::vector<std::string>{"host: client one-too-many joined",
                                      "host: 16 viewers already connected; one-too-many not admitted"}));

  // A peer that is already in rejoins: its session is replaced, not refused.
  conn->push(joined("p3"));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions + 1);
  EXPECT_EQ(session(3)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(session(maxSessions)->events(), std::vector<std::string>{"start"});

  conn->push(R"({"type":"client-left","peerId":"p0"})");
  conn->push(joined("next"));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions + 2);
  EXPECT_EQ(session(maxSessions + 1)->events(), std::vector<std::string>{"start"}) << "room again after a leave";
  EXPECT_EQ(capture->linesWith("not admitted").size(), 1u);
}

TEST_F(HostCap, ASessionThatFindsTheRegistryFullWhenMadeIsClosedUnstarted) {
  // Another admission fills the last place while this peer's session is being made.
  bool raced = false;
  auto conn = connect();
  for (std::size_t i = 0; i + 1 < maxSessions; ++i) conn->push(joined(fmt::format("p{}", i)));
  ASSERT_TRUE(conn->waitIdle());
  {
    std::lock_guard lock(mu);
    onCreate = [&] {
      if (std::exchange(raced, true)) return;
      host->startSession("racer", "");
    };
  }
  conn->push(joined("late"));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions + 1);
  EXPECT_EQ(session(maxSessions - 1)->events(), std::vector<std::string>{"start"}) << "the racer got the place";
  EXPECT_EQ(session(maxSessions)->events(), std::vector<std::string>{"close"}) << "late: closed, never started";
  EXPECT_EQ(capture->linesWith("not admitted"),
            std::vector<std::string>{"host: 16 viewers already connected; late not admitted"});
  EXPECT_TRUE(host->viewing());
}

// ---- stopping ----------------------------------------------------------------------------------

using HostStop = HostTest;

TEST_F(HostStop, WhileConnectedEndsTheReadAndClosesEverySession) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(host->viewing());

  stopAndJoin();
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(host->connected());
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(session(1)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(dialCount(), 1) << "no reconnect after stop";
  EXPECT_TRUE(capture->linesWith("retry in").empty()) << "no retry announced that will not be made";
  EXPECT_TRUE(clock->waits().empty());

  host->stop();  // again: harmless
  EXPECT_EQ(session(0)->events().size(), 2u);
}

TEST_F(HostStop, WhileWaitingToRetry) {
  makeHost();  // no connection to be had
  startRun();
  ASSERT_TRUE(clock->waitSleeping(1));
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
  EXPECT_TRUE(clock->waits().empty());
}

TEST_F(HostStop, DuringSessionCreationTheNewSessionIsClosedUnregistered) {
  onCreate = [this] { host->stop(); };
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  joinRun();
  ASSERT_EQ(sessionCount(), 1u);
  EXPECT_EQ(session(0)->events(), std::vector<std::string>{"close"}) << "closed and never started";
  EXPECT_FALSE(host->viewing());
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
    woken.wait_for(lock, stop, 24h, [] { return false; });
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

// ---- concurrency --------------------------------------------------------------------------------

using HostConcurrency = HostTest;

TEST_F(HostConcurrency, SessionSendsFromManyThreadsWhileTheLoopReadsAndRoutes) {
  constexpr int peers = 4, perPeer = 250;
  auto conn = connect();
  for (int p = 0; p < peers; ++p) conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}"}})", p));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), static_cast<std::size_t>(peers));

  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int p = 0; p < peers; ++p)
    senders.emplace_back([&, s = session(p)] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < perPeer; ++n) s->send(json::Value{{"kind", "candidate"}, {"n", n}});
    });
  std::atomic<int> wrongAnswers{0};
  std::thread watcher([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i)
      if (!host->connected() || !host->viewing()) ++wrongAnswers;
  });
  go = true;
  // Meanwhile the loop routes signals and lets a passing peer come and go.
  for (int n = 0; n < perPeer; ++n) {
    conn->push(fmt::format(R"({{"type":"signal","from":"p{}","payload":{{"n":{}}}}})", n % peers, n));
    if (n % 25 == 0) {
      conn->push(R"({"type":"client-joined","peerId":"passing"})");
      conn->push(R"({"type":"signal","from":"passing","payload":{}})");
      conn->push(R"({"type":"client-left","peerId":"passing"})");
    }
  }
  for (auto& t : senders) t.join();
  watcher.join();
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(wrongAnswers, 0) << "connected() and viewing() while the loop works";

  EXPECT_FALSE(conn->overlapped()) << "two frames were written at once";
  const auto frames = conn->frames();
  std::map<std::string, std::vector<int>> byPeer;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].ends_with('\n'));
    auto frame = json::parse(std::string_view(frames[i]).substr(0, frames[i].size() - 1));
    ASSERT_TRUE(frame) << frames[i];
    ASSERT_EQ((*frame)["type"], "signal");
    byPeer[(*frame)["to"].get<std::string>()].push_back((*frame)["payload"]["n"].get<int>());
  }
  std::vector<int> each(perPeer);
  for (int n = 0; n < perPeer; ++n) each[n] = n;
  ASSERT_EQ(byPeer.size(), static_cast<std::size_t>(peers));
  for (auto& [peer, ns] : byPeer) EXPECT_EQ(ns, each) << peer << ": every frame, in its sender's order";
  for (int p = 0; p < peers; ++p) {
    std::vector<int> routed;
    for (auto& payload : session(p)->signals()) routed.push_back(payload["n"].get<int>());
    std::vector<int> expected;
    for (int n = p; n < perPeer; n += peers) expected.push_back(n);
    EXPECT_EQ(routed, expected) << "p" << p;
  }

  // Sends that race stop() are either written or dropped, never a fault.
  std::vector<std::thread> late;
  for (int p = 0; p < peers; ++p)
    late.emplace_back([s = session(p)] {
      for (int n = 0; n < 200; ++n) s->send(json::Value{{"n", n}});
    });
  stopAndJoin();
  for (auto& t : late) t.join();
  for (int p = 0; p < peers; ++p) EXPECT_EQ(session(p)->events().back(), "close");
  EXPECT_FALSE(host->viewing());
}

}  // namespace
}  // namespace qva
