#pragma once
// The fakes and the fixture that the host's tests share: the gateway's end of a connection, a clock that
// moves when told, sessions that record, and the person at the computer.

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
#include <set>
#include <stop_token>
#include <utility>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/fs.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "net/neterrors.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/skippingclock.h"
#include "testing/tempdir.h"
#include "base/stopwait.h"
#include "signaling/host.h"

namespace qva::hosttest {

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

// The person at the computer: each question waits until the test answers it or it is withdrawn,
// and a withdrawn question answers withdrawn whatever else happened, as the real box does.
class FakeAsker {
 public:
  ConsentAnswer ask(const std::string& prompt, std::stop_token withdraw) {
    std::unique_lock lock(mu_);
    const std::size_t i = prompts_.size();
    prompts_.push_back(prompt);
    answers_.emplace_back();
    results_.emplace_back();
    cv_.notify_all();
    qva::wait(cv_, lock, withdraw, [&] { return answers_[i].has_value(); });
    const ConsentAnswer result = withdraw.stop_requested() ? ConsentAnswer::withdrawn : *answers_[i];
    results_[i] = result;
    cv_.notify_all();
    return result;
  }

  bool waitAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return prompts_.size() >= n; });
  }
  void answer(std::size_t i, ConsentAnswer a) {
    {
      std::lock_guard lock(mu_);
      answers_.at(i) = a;
    }
    cv_.notify_all();
  }
  // What question i ended with, once it has.
  std::optional<ConsentAnswer> waitResult(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return i < results_.size() && results_[i].has_value(); });
    return i < results_.size() ? results_[i] : std::nullopt;
  }
  std::optional<ConsentAnswer> result(std::size_t i) {
    std::lock_guard lock(mu_);
    return i < results_.size() ? results_[i] : std::nullopt;
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> prompts_;
  std::deque<std::optional<ConsentAnswer>> answers_;
  std::deque<std::optional<ConsentAnswer>> results_;
};

inline IceServer iceOf(int n) {
  return {{fmt::format("turn:relay.test:3478?n={}", n)}, fmt::format("user-{}", n), fmt::format("cred-{}", n)};
}

inline std::string hello(int ticket) { return fmt::format(R"({{"ticket":"ticket-{}","type":"hello"}})", ticket) + "\n"; }

inline json::Value parsed(std::string_view text) {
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
    deps.clock = clockOverride ? clockOverride : clock.get();
    // Never the real question: it would wait for somebody at this computer.
    deps.askConsent = [a = asker](const std::string& prompt, std::stop_token withdraw) {
      return a->ask(prompt, std::move(withdraw));
    };
    deps.grantFile = grantFile;
    if (wallNow) deps.wallNow = wallNow;
    deps.onQuestionTaskForTesting = onQuestionTask;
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
  // Time that moves only when told: a back-off wait lasts until the test moves the clock on.
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  testing::SkippingClock skippingClock;  // for a test that lets every wait pass at once
  Clock* clockOverride = nullptr;  // when set, the host's clock instead of `clock`
  std::shared_ptr<FakeAsker> asker = std::make_shared<FakeAsker>();
  std::string grantFile;
  std::function<std::chrono::system_clock::time_point()> wallNow;
  std::function<void(const std::string& peerId)> onQuestionTask;  // set before makeHost()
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

}  // namespace qva::hosttest
