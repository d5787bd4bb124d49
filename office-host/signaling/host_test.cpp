/*
 * Exercises the signaling host from outside, with scripted fakes for its gateway connection,
 * tickets, dialer, clock, sessions and permission questions. A test fills the fixture's scripts,
 * makes the host, runs its loop on a second thread, pushes gateway messages and then checks
 * frames, session events, log lines and the grant file. Scripts are shared between threads, so
 * each fake has its own lock and the fixture guards its script variables with one more. Tests wait
 * for a visible state, such as a reader blocked with nothing queued or a sleeper on the clock,
 * before they check results or move time. Anything that configures the host must be set before it
 * is made, and a connection must be queued before the loop dials.
 */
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
#include "testing/tempdir.h"
#include "base/stopwait.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Bound on every wait for another thread, so that a fault fails a test instead of hanging it.
constexpr auto kPatience = 10s;
// The fixture gives this token to the host's config, and TearDown searches each captured log line
// for it, so tests built on the fixture also check that the token stays out of the log.
constexpr char kToken[] = "tok-Zq8x-must-never-be-logged";

using testing::LogCapture;

// The gateway's end of one signaling connection: scripted incoming messages, recorded frames, and
// a read that blocks until more is scripted, the gateway drops the connection or close() is called.
class FakeConnection {
 public:
  // Readers, writers and waiting tests share one condition variable with different conditions, so
  // wake-ups here use notify_all. With notify_one the wake-up could go to a waiter whose condition
  // is still false, and the reader would sleep on.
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
      // The error stays set once given, so each later read on this connection fails with it too,
      // until close() makes the answer errClosed.
      failure_ = std::move(err);
    }
    cv_.notify_all();
  }

  // Affects writes only and lasts for the connection's life. Set before the dial hands the
  // connection out, it makes the hello itself fail.
  void failWrites(Error err) {
    std::lock_guard lock(mu_);
    writeFailure_ = std::move(err);
  }

  // Writes block, as under TCP back-pressure, until the connection is closed.
  void blockWrites() {
    std::lock_guard lock(mu_);
    blockWrites_ = true;
  }

  // The order of the checks gives the priority: a closed connection beats queued messages, and
  // queued messages beat a scripted failure. With two messages pushed and then drop(), two reads
  // succeed and the third fails.
  Result<std::string> readText(std::size_t maxBytes) {
    std::unique_lock lock(mu_);
    // The bound is not applied to the scripted text. Only zero is rejected, which shows up a
    // caller that forgot to pass its limit.
    if (maxBytes == 0) return fail("read without a size bound");
    // Set even when a message is already queued. That misleads nobody, because waitIdle() also
    // requires an empty queue, and the lock is held from here until the wait releases it.
    readerWaiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || failure_ || !incoming_.empty(); });
    // Cleared in the same hold of the lock that takes the message out. No observer can see an
    // empty queue with the flag still set while that message is being handled.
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
    // Counted outside mu_ on purpose: under the lock the fake would put the writers in a row by
    // itself and hide an overlap. fetch_add returns the count before, so a second writer inside
    // sees 1 and sets the flag, which stays set.
    if (writers_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::yield();  // widens the window in which a second writer would be seen
    Result<void> result;
    {
      std::unique_lock lock(mu_);
      // Only close() ends this wait, and it has no time limit. A host that cannot reach close()
      // while a write is stuck therefore hangs here, which is the case the blocked-write test
      // looks for.
      if (blockWrites_ && !closed_) {
        writeBlocked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_; });
      }
      // Closed is checked before the scripted error, so a write released by close() reports
      // errClosed and leaves no frame behind.
      if (closed_)
        result = fail(net::errClosed());
      else if (writeFailure_)
        result = fail(*writeFailure_);
      else
        frames_.emplace_back(text);
    }
    // Wakes waitFrames(), whose condition may have just become true. Done after the lock is
    // released so that the woken thread need not wait for it.
    cv_.notify_all();
    writers_.fetch_sub(1);
    return result;
  }

  // Ends a blocked read and a blocked write alike, since both wait on closed_. A second call
  // changes nothing.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The reader is blocked with nothing left to hand it: everything pushed so far has been handled.
  bool waitIdle() {
    // The loop handles a message between two reads on the same thread. A reader that is back in
    // readText() with an empty queue has therefore finished the last message, including any write
    // made while handling it. Work handed to other tasks may still be going on.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return readerWaiting_ && incoming_.empty(); });
  }

  // n counts the hello as well, so waitFrames(2) waits for the first frame after it. Returns false
  // when the time bound passes first.
  bool waitFrames(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return frames_.size() >= n; });
  }

  // The flag is not reset, so this reports that some write has been stuck, even if it has ended
  // since.
  bool waitWriteBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return writeBlocked_; });
  }

  // Returns a copy, because sessions may add frames from other threads while the test compares.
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
  // Goes from false to true once and decides the outcome of reads and writes from then on.
  bool closed_ = false;
  bool readerWaiting_ = false;
  bool blockWrites_ = false;
  bool writeBlocked_ = false;
  // Both are atomics because writeText() changes them before it takes the lock and overlapped()
  // reads without it.
  std::atomic<int> writers_{0};
  std::atomic<bool> overlapped_{false};
};

// What the host holds; the test keeps the FakeConnection behind it.
class ConnectionHandle final : public net::WebSocketConnection {
 public:
  // The host owns this handle and may destroy it at a reconnect, while the test goes on asking the
  // shared fake for its frames. Destroying the handle does not close the fake, so closed() is true
  // only after an explicit close().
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
  // With autoAdvance a sleep completes at once and the back-off loop runs at full speed. Without
  // it each sleep needs one release(), so a test can look at the host while it waits.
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
      // The length is noted before blocking, so waitSleeping() sees a sleep as soon as it begins.
      // It is relative to the fake time: a deadline 4 s ahead is recorded as 4 s whatever the time
      // is now.
      waits_.push_back(deadline - now_);
      cv_.notify_all();
      // Releases are counted, not signalled, so a release() that comes before the sleep is still
      // there when the sleep begins.
      if (!autoAdvance_) qva::wait(cv_, lock, stop, [&] { return releases_ > 0; });
      // Checked before a release is used up or time is moved: a stopped wait leaves the clock as
      // it was.
      if (stop.stop_requested()) return false;
      if (!autoAdvance_) --releases_;
      // Time does not run backwards here. If advance() has already passed the deadline, the later
      // time stays.
      now_ = std::max(now_, deadline);
      // Copied under the lock but called after it. The back-off test's hook calls waits(), which
      // takes the same mutex and would deadlock against this hold.
      hook = onSleep;
    }
    if (hook) hook();  // may stop the host, which ends this wait
    // The stop is read again because the hook may have requested it after the first check.
    return !stop.stop_requested();
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      ++releases_;
    }
    cv_.notify_all();
  }

  // Counts sleeps that have begun since the clock was made, not threads asleep now. The second
  // back-off needs waitSleeping(2).
  bool waitSleeping(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return waits_.size() >= n; });
  }

  std::vector<nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // Runs on the sleeping thread, which for the host is the one inside run().
  std::function<void()> onSleep;  // set before the host runs

 private:
  const bool autoAdvance_;
  std::mutex mu_;
  // The _any variant is used because its waits can take a stop token, which
  // std::condition_variable does not offer.
  std::condition_variable_any cv_;
  time_point now_{};
  std::vector<nanoseconds> waits_;
  int releases_ = 0;
};

// What one fake session was given and what happened to it.
class SessionLog {
 public:
  // Inside the initialisers the names mean the parameters, so each argument is moved into the
  // member of the same name. The log is shared by the test and the fake session and can be read
  // after the host has dropped the session.
  SessionLog(std::vector<IceServer> ice, SessionSend send) : ice(std::move(ice)), send(std::move(send)) {}
  const std::vector<IceServer> ice;
  // Tests call this in place of a real session that wants to talk to its viewer.
  const SessionSend send;

  // The host's threads record while the test reads, hence the lock. The order of the entries is
  // the order of the calls.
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

// Forwards each call to its SessionLog. The start result is a copy taken at creation, so a later
// change of the fixture's startResult affects only sessions made after it.
class FakeSession final : public HostSession {
 public:
  FakeSession(std::shared_ptr<SessionLog> log, Result<void> startResult)
      : log_(std::move(log)), startResult_(std::move(startResult)) {}
  Result<void> start() override {
    // Recorded before the result is returned, so a start that fails leaves a "start" event too.
    log_->record("start");
    return startResult_;
  }
  void handleSignal(const json::Value& payload) override { log_->addSignal(payload); }
  // Takes the log's own mutex and nothing else, which keeps the rule that close() may run under
  // the host lock.
  void close() override { log_->record("close"); }

 private:
  std::shared_ptr<SessionLog> log_;
  Result<void> startResult_;
};

// The person at the computer: each question waits until the test answers it or it is withdrawn,
// and a withdrawn question answers withdrawn whatever else happened, as the real box does.
class FakeAsker {
 public:
  // Blocks the host's question task. The position in prompts_ is taken under the lock, so
  // questions asked at the same time get slots of their own, numbered by arrival and not by join.
  ConsentAnswer ask(const std::string& prompt, std::stop_token withdraw) {
    std::unique_lock lock(mu_);
    const std::size_t i = prompts_.size();
    prompts_.push_back(prompt);
    answers_.emplace_back();
    results_.emplace_back();
    // Wakes waitAsked() only after all three lists have grown, so the test can answer the question
    // as soon as it sees it.
    cv_.notify_all();
    qva::wait(cv_, lock, withdraw, [&] { return answers_[i].has_value(); });
    // The withdrawal must be tested first. On a withdrawal the answer slot may still be empty, and
    // reading it would be undefined.
    const ConsentAnswer result = withdraw.stop_requested() ? ConsentAnswer::withdrawn : *answers_[i];
    results_[i] = result;
    cv_.notify_all();
    return result;
  }

  bool waitAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return prompts_.size() >= n; });
  }
  // The question must have been asked already: at() throws for an index that has no slot yet, so
  // tests call waitAsked() first.
  void answer(std::size_t i, ConsentAnswer a) {
    {
      std::lock_guard lock(mu_);
      answers_.at(i) = a;
    }
    cv_.notify_all();
  }
  // What question i ended with, once it has.
  std::optional<ConsentAnswer> waitResult(std::size_t i) {
    // The wait's result is dropped because the next line checks again. After a timeout the caller
    // gets nullopt, which fails its comparison with a real answer.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return i < results_.size() && results_[i].has_value(); });
    return i < results_.size() ? results_[i] : std::nullopt;
  }
  // Does not wait. After stop() it shows that the question had already ended when stop() returned.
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

// The number is that of the ticket call that handed the list out, so a session's list tells where
// it came from: user-3 and cred-3 belong to the third call.
IceServer iceOf(int n) {
  return {{fmt::format("turn:relay.test:3478?n={}", n)}, fmt::format("user-{}", n), fmt::format("cred-{}", n)};
}

// The exact bytes expected on the wire, with keys in alphabetical order, no spaces and a closing
// line feed. Doubled braces are fmt's way to write a single one.
std::string hello(int ticket) { return fmt::format(R"({{"ticket":"ticket-{}","type":"hello"}})", ticket) + "\n"; }

// A text that does not parse is recorded as a failure and yields a null value, so the test goes on
// instead of reading an empty result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Holds the scripts, the fakes and the host of one test. Tests change the members, then call
// connect() or makeHost() with startRun(), because makeHost() copies or captures much of this when
// it is called.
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
    // A test that ended early on an ASSERT still has its loop running. It must be joined here,
    // since destroying a joinable std::thread ends the whole program.
    if (runner.joinable()) stopAndJoin();
    for (const auto& line : capture->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // The deleter does nothing because the writer is only borrowed by reference here; a normal
    // shared_ptr would try to delete it.
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  }

  // Config, clock choice, grant file and session support are read now, so later changes to them do
  // not reach this host. The lambdas read the scripts under mu at each call, so hooks and failures
  // can still be changed while it runs.
  std::shared_ptr<Host> makeHost() {
    HostDeps deps;
    deps.ticket = [this]() -> Result<TicketResult> {
      // Ticket calls are numbered from 1 across both uses. After one connection (call 1) the first
      // joining viewer's credentials come from call 2.
      int n;
      std::function<void(int)> hook;
      {
        std::lock_guard lock(mu);
        n = ++ticketCalls;
        hook = onTicket;
      }
      // The hook runs with mu released, because hooks call addConnection(), which takes it. It
      // runs before the result is chosen, so it can also prepare the dial that follows.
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
      // Runs before the queue is looked at, so a hook that stops the host still lets this dial
      // succeed, and the host receives a connection after its stop.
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
        // Called without mu because a hook may come back in here: one test starts a second session
        // from inside this call.
        if (hook) hook();
        std::lock_guard lock(mu);
        // A failed creation adds no log, so sessionCount() counts sessions that were made, and
        // indices skip peers whose creation failed.
        if (createFailure) return fail(*createFailure);
        auto log = std::make_shared<SessionLog>(std::move(ice), std::move(send));
        // Logs stay for the rest of the test, including those of closed sessions, so session(i) is
        // the i-th session ever made rather than the i-th one registered.
        sessions.push_back(log);
        return std::make_unique<FakeSession>(log, startResult);
      };
    }
    // A raw pointer that the host keeps, so clock must not be replaced after this call while the
    // host is in use.
    deps.clock = clockOverride ? clockOverride : clock.get();
    // Never the real question: it would wait for somebody at this computer.
    deps.askConsent = [a = asker](const std::string& prompt, std::stop_token withdraw) {
      // The lambda holds the asker that was current when the host was made. Replacing the member
      // later gives the next host a new one and leaves this one's questions alone.
      return a->ask(prompt, std::move(withdraw));
    };
    // Empty unless a test sets it, and then approvals are not remembered.
    deps.grantFile = grantFile;
    if (wallNow) deps.wallNow = wallNow;
    host = newHost(config, std::move(deps));
    return host;
  }

  // Connections are handed out in the order they were added, one for each successful dial. Takes
  // mu, so the caller must not hold it.
  std::shared_ptr<FakeConnection> addConnection() {
    auto conn = std::make_shared<FakeConnection>();
    std::lock_guard lock(mu);
    dialQueue.push_back(conn);
    return conn;
  }

  void startRun() {
    // A promise can be fulfilled once, so each run needs a new one. The thread has its own
    // reference to the host but refers to this member, which must stay in place until joinRun().
    runEnded = std::promise<void>();
    runner = std::thread([h = host, &ended = runEnded] {
      h->run();
      // Set after run() has returned, so a ready future means that join() will not have to wait
      // for the loop.
      ended.set_value();
    });
  }

  // std::thread::join() has no time limit, and a thread that hangs cannot be ended from outside.
  // The bounded wait therefore comes first, and the test program aborts with a message if it runs
  // out. Call it once for each startRun().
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
    // Queued before the loop starts; otherwise the first dial would be refused and the host would
    // go into a back-off wait.
    auto conn = addConnection();
    // A test that runs several cases resets host after each one, which makes this line build a new
    // host from the current settings.
    if (!host) makeHost();
    startRun();
    // The hello is written before the first read, so an idle reader also means that the hello is
    // among the frames.
    EXPECT_TRUE(conn->waitIdle());
    return conn;
  }

  // Returns null for a session that has not been made yet, which lets polling code call it early.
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
  // By default a back-off wait blocks until the test releases it or stops the host, so a dropped
  // connection is not replaced before the test allows it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(false);
  Clock* clockOverride = nullptr;  // when set, the host's clock instead of `clock`
  std::shared_ptr<FakeAsker> asker = std::make_shared<FakeAsker>();
  std::string grantFile;
  std::function<std::chrono::system_clock::time_point()> wallNow;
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
  // lived is how long the last attempt took and delay is the current step. wait and next are the
  // two results expected from them.
  struct Case {
    nanoseconds delay, lived, wait, next;
  };
  // Covers doubling, the cap and the restart. 12 s would double to 24 s but is capped at 16 s; 0 s
  // and 500 ms are raised to 1 s; 29,999 ms does not yet count as settled while 30 s does, which
  // gives a wait of 1 s and then 2 s.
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

// The step at which an attempt ends. dialFails needs no script of its own, as an empty dial queue
// already refuses.
enum class Outcome { ticketFails, dialFails, helloFails, connects };

struct Attempt {
  Outcome outcome;
  nanoseconds lived;  // how long the attempt takes, ticket call to failure
};

// waits must have one entry for each attempt: the test reads both lists with the same index.
struct Scenario {
  const char* name;
  std::vector<Attempt> attempts;
  std::vector<int> waits;  // seconds
};

// GoogleTest finds this function by the argument's type and uses it to print the parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class HostBackoffLoop : public HostTest, public ::testing::WithParamInterface<Scenario> {};

// Plays one list of attempts through the real loop without real waiting. Each attempt makes
// exactly one ticket call because no viewer joins, so the call number picks the attempt.
TEST_P(HostBackoffLoop, RetryWaitsAndLogLines) {
  const Scenario& scenario = GetParam();
  // Must come before makeHost(), which takes the raw pointer of the current clock.
  clock = std::make_shared<FakeClock>(true);
  for (std::size_t i = 0; i < scenario.attempts.size(); ++i)
    if (scenario.attempts[i].outcome == Outcome::ticketFails)
      ticketFailures.emplace(static_cast<int>(i) + 1, Error("ticket HTTP 503: busy"));
  // Runs on the loop's thread at the start of each attempt. It moves time by the attempt's length
  // and queues the connection that the dial right after it will take.
  onTicket = [&](int n) {
    const Attempt& a = scenario.attempts.at(n - 1);
    // Time is moved inside the ticket call, so an attempt's length includes that call. This is how
    // a ticket call that fails after 35 s can restart the series.
    clock->advance(a.lived);
    // failWrites() is applied before the dial hands the connection out, so the hello is the write
    // that fails. For connects, drop() leaves the hello alone and makes the first read fail.
    if (a.outcome == Outcome::helloFails) addConnection()->failWrites(Error("broken pipe"));
    if (a.outcome == Outcome::connects) addConnection()->drop(Error("gateway went away"));
  };
  clock->onSleep = [&] {
    // Stops the host from inside the last back-off wait. That wait and its log line are already
    // recorded, and the ticket count below shows that no further attempt follows.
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
  // Three views of the same run: the lengths asked of the clock, the seconds written in the log,
  // and the number of ticket calls.
  EXPECT_EQ(clock->waits(), expectedWaits);
  EXPECT_EQ(capture->linesWith("; retry in "), expectedLines);
  EXPECT_EQ(ticketCount(), static_cast<int>(scenario.attempts.size())) << "no attempt after stop";
}

// An attempt that gets its ticket, is refused at once and takes no time.
constexpr Attempt down{Outcome::dialFails, 0s};
// In the settled scenario the waits run 1, 2, then 4 after the 29 s connection because it is one
// second short, then 8; the 30 s connection brings the wait back to 1 and the next failure waits
// 2. In the first scenario the wait stays at 16 once it gets there.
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
      // Test names may hold only letters, digits and underscores. The cast matters because
      // isalnum() is undefined for a negative char.
      for (char c : std::string_view(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// ---- connecting ----------------------------------------------------------------------------------

using HostConnect = HostTest;

// Follows two connections in a row. The ticket number in each hello shows that the second one
// asked for a new ticket instead of using the first again.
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
  // A sleep on the clock means that the loop is done with the failed connection, so the checks
  // below do not race with it.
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

// The loop is never started, so there is no connection. The error is compared both by identity,
// which callers can test with is(), and by its text.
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
  // No fake is in place to wait on, so the log line is the sign that the first attempt has failed
  // and the wait has begun.
  ASSERT_TRUE(capture->waitForPart("; retry in 1s"));
  // Stops within the real one-second wait, which is why a single retry line is expected below.
  stopAndJoin();
  const auto lines = capture->linesWith("; retry in ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("host: ")) << lines[0];
  EXPECT_NE(lines[0].find("127.0.0.1:1/signal/ticket"), std::string::npos) << "the ticket call failed: " << lines[0];
}

// ---- gateway messages ----------------------------------------------------------------------------

using HostMessages = HostTest;

// Extra keys, even nested ones, do not disturb the reading of a known message. The frame check
// shows that ready is not answered.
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
  // Covers arrays, bare values, broken JSON, an empty text, absent or wrongly typed fields and
  // unknown types. "READY" is among them because type values are matched exactly, although key
  // names are not.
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
  // All the texts go through the same reader, so one idle wait after the last push covers the
  // whole list.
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
  // Joins are handled one at a time in order, so session 0 is p1's and session 1 is p2's.
  ASSERT_EQ(sessionCount(), 2u);

  // Payloads go over as they came, key order and number forms included.
  const std::string answer = R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","kind":"answer"})";
  const std::string candidate =
      R"({"kind":"candidate","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null},"w":1.0})";
  // p2's signal goes first although p1 joined first, so a host that delivered by join order or to
  // the newest session would fail here.
  conn->push(R"({"type":"signal","from":"p2","payload":)" + answer + "}");
  conn->push(R"({"type":"signal","from":"p1","payload":)" + candidate + "}");
  conn->push(R"({"type":"signal","from":"nobody","payload":{"kind":"answer"}})");
  conn->push(R"({"type":"signal","payload":{"kind":"answer"}})");
  // This one has no payload key at all. It still reaches p1, as a null value, and so p1 ends with
  // two signals.
  conn->push(R"({"type":"signal","from":"p1"})");
  ASSERT_TRUE(conn->waitIdle());

  auto p1 = session(0)->signals();
  auto p2 = session(1)->signals();
  ASSERT_EQ(p1.size(), 2u);
  // Comparing the dumped text checks more than equal values: keys keep their order, 1.0 does not
  // become 1, and the null field is still there.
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
  // The peer id holds a quotation mark so that the envelope check below also shows that ids are
  // escaped on the way out.
  conn->push(R"({"type":"client-joined","peerId":"p\"1","staff":true,"viewer":"v-9","who":"Ann"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), 1u);
  auto s = session(0);
  EXPECT_EQ(s->events(), std::vector<std::string>{"start"}) << "started before the next message is read";
  // Ticket call 1 belonged to the connection and call 2 was made for this session.
  EXPECT_EQ(s->ice, std::vector{iceOf(2)}) << "fresh relay credentials, not the connection's";
  EXPECT_TRUE(host->viewing());

  s->send(parsed(R"({"kind":"offer","sdp":"v=0\r\n"})"));
  s->send(json::Value());
  // No wait is needed: send() writes on the calling thread, so both frames are recorded when it
  // returns.
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{
                                hello(1),
                                R"({"payload":{"kind":"offer","sdp":"v=0\r\n"},"to":"p\"1","type":"signal"})"
                                "\n",
                                R"({"payload":null,"to":"p\"1","type":"signal"})"
                                "\n",
                            }));
}

// Ticket calls in order: 1 connects, 2 fails for p1, 3 succeeds for p2, 4 fails for p3. p1
// therefore gets list 1, p2 gets list 3, and p3 gets list 3 again because a fresh list replaces
// the remembered one.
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
  // Sent after the leave on the same connection, so it is handled when p1 is already out of the
  // registry.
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
  // Leaves are logged even for peers the host does not know. The entry with two spaces comes from
  // the message without a peerId, whose name is empty.
  EXPECT_EQ(capture->linesWith(" left"),
            (std::vector<std::string>{"host: client p1 left", "host: client ghost left", "host: client  left",
                                      "host: client p2 left"}));
}

// The registry holds one session per peer id. The signal sent after both joins goes to the second
// session, and the leave closes that one without closing the first again.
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
    // The loop is running and reads these scripts from its own thread, so they are changed under
    // mu.
    std::lock_guard lock(mu);
    createFailure.reset();
    startResult = fail("create offer: no channels");
  }
  conn->push(R"({"type":"client-joined","peerId":"p2"})");
  conn->push(R"({"type":"signal","from":"p2","payload":{"kind":"answer"}})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(host->viewing()) << "a session that failed to start stays registered";
  // Index 0 is p2's session, because p1's failed creation left no entry.
  EXPECT_EQ(session(0)->signals().size(), 1u);
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"host: signaling connected", "host: client p1 joined",
                                      "host: session create: no peer connection", "host: client p2 joined",
                                      "host: session start: create offer: no channels"}));
}

// The default host has no factory. A join then gets its log lines and nothing else, and the signal
// and the leave that follow must cope with a peer that was never registered.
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
  // Only when the back-off has begun is the connection surely gone; a send made earlier could
  // still land on the first one.
  ASSERT_TRUE(clock->waitSleeping(1));
  s->send(parsed(R"({"kind":"candidate","n":1})"));  // lost: nothing to write on
  EXPECT_TRUE(host->viewing());
  EXPECT_EQ(first->frames(), std::vector{hello(1)}) << "a send while disconnected is lost";

  clock->release();
  ASSERT_TRUE(second->waitIdle());
  s->send(parsed(R"({"kind":"candidate","n":2})"));
  second->push(R"({"type":"signal","from":"p1","payload":{"kind":"answer"}})");
  ASSERT_TRUE(second->waitIdle());
  // The hello carries ticket 3 because call 2 went to p1's credentials. The payload with n = 1
  // does not appear, so a lost send is not kept for the next connection.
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
  // staff has three states. An explicit null reads as false and is not asked; an absent or wrongly
  // typed value reads as unknown and is asked like staff. Wrongly typed viewer and who fields read
  // as empty, and key names match in any case.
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
    // A default Config has the question switched off, so nobody needs consent, whatever the join
    // says.
    EXPECT_FALSE(needsConsent(config, join));
    config.AskPermission = true;
    EXPECT_EQ(needsConsent(config, join), c.askedWhenOn);
  }
}

TEST_F(HostAdmission, ViewersThatNeedPermissionAreAskedFirstAndOthersLetInAtOnce) {
  config.AskPermission = true;
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"staff","staff":true})");
  conn->push(R"({"type":"client-joined","peerId":"unknown"})");
  conn->push(R"({"type":"client-joined","peerId":"customer","staff":false,"viewer":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(asker->waitAsked(2));
  ASSERT_EQ(sessionCount(), 1u) << "only the customer, unasked";
  EXPECT_TRUE(conn->waitFrames(3));
  auto frames = conn->frames();
  // The sort starts after the hello, which comes first in any case.
  std::sort(frames.begin() + 1, frames.end());  // the two questions' tasks send in either order
  EXPECT_EQ(frames, (std::vector<std::string>{
                        hello(1),
                        R"({"payload":{"kind":"consent","state":"asking"},"to":"staff","type":"signal"})"
                        "\n",
                        R"({"payload":{"kind":"consent","state":"asking"},"to":"unknown","type":"signal"})"
                        "\n",
                    }));
  session(0)->send(json::Value("x"));
  EXPECT_EQ(conn->frames().back(), std::string(R"({"payload":"x","to":"customer","type":"signal"})") + "\n");
}

// ---- the cap on sessions ------------------------------------------------------------------------

using HostCap = HostTest;

// A join without a staff field. The cap tests leave askPermission off, so such a peer is admitted
// straight away on the reader's thread.
std::string joined(const std::string& peer) { return fmt::format(R"({{"type":"client-joined","peerId":"{}"}})", peer); }

TEST_F(HostCap, ViewersPastTheCapAreRefusedWithALineUntilOneLeaves) {
  auto conn = connect();
  for (std::size_t i = 0; i < maxSessions; ++i) conn->push(joined(fmt::format("p{}", i)));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_EQ(sessionCount(), maxSessions);
  // Taken before the refused join so that the later comparison shows whether the room check comes
  // ahead of the ticket call.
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
  // This counts sessions ever made, not registered ones: 16 from the loop and p3's second one. The
  // new session is therefore at index 16 and the registry still holds 16.
  ASSERT_EQ(sessionCount(), maxSessions + 1);
  EXPECT_EQ(session(3)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(session(maxSessions)->events(), std::vector<std::string>{"start"});

  conn->push(R"({"type":"client-left","peerId":"p0"})");
  conn->push(joined("next"));
  ASSERT_TRUE(conn->waitIdle());
  // The leave of p0 freed one place, and the session made for the next peer is the 18th, at index
  // 17.
  ASSERT_EQ(sessionCount(), maxSessions + 2);
  EXPECT_EQ(session(maxSessions + 1)->events(), std::vector<std::string>{"start"}) << "room again after a leave";
  EXPECT_EQ(capture->linesWith("not admitted").size(), 1u);
}

// The room check before a session is made cannot be enough, as creation runs without the host
// lock. This shows the second check, at registration, by taking the last place in between.
TEST_F(HostCap, ASessionThatFindsTheRegistryFullWhenMadeIsClosedUnstarted) {
  // Another admission fills the last place while this peer's session is being made.
  bool raced = false;
  auto conn = connect();
  for (std::size_t i = 0; i + 1 < maxSessions; ++i) conn->push(joined(fmt::format("p{}", i)));
  ASSERT_TRUE(conn->waitIdle());
  {
    std::lock_guard lock(mu);
    onCreate = [&] {
      // startSession() below calls the factory and so this hook again. exchange() returns the old
      // value, so the first call goes on and the inner one returns at once.
      if (std::exchange(raced, true)) return;
      host->startSession("racer", "");
    };
  }
  conn->push(joined("late"));
  ASSERT_TRUE(conn->waitIdle());
  // With 15 peers in, late's creation starts the racer first, so the racer is made at index 15 and
  // takes the 16th place. Late is made after it, at index 16, and finds the registry full.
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

  // The loop is blocked in a read here, and only the close made by stop() can end it. Without
  // that, joinRun() would run out of patience.
  stopAndJoin();
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(host->connected());
  EXPECT_FALSE(host->viewing());
  EXPECT_EQ(session(0)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(session(1)->events(), (std::vector<std::string>{"start", "close"}));
  EXPECT_EQ(dialCount(), 1) << "no reconnect after stop";
  EXPECT_TRUE(capture->linesWith("retry in").empty()) << "no retry announced that will not be made";
  EXPECT_TRUE(clock->waits().empty());

  // The events are counted again to show that a second stop() does not close the sessions twice.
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

// The stop request is remembered, so a loop started afterwards returns before its first ticket
// call.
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
  // Calls stop() on the loop's own thread in the middle of the dial. This works because stop()
  // does not wait for run(). The dial then still hands over the queued connection, which the host
  // has to close itself.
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
  // The stop comes before the scripted failure is returned. The loop therefore sees a failed
  // attempt on a stopped host and must neither log a retry nor start a wait.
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
  // The session is made but not yet registered when stop() runs, so stop() cannot find it to
  // close. The code that made it must notice the stop and close it.
  onCreate = [this] { host->stop(); };
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  // Only the join is needed, as the hook has already stopped the host.
  joinRun();
  ASSERT_EQ(sessionCount(), 1u);
  EXPECT_EQ(session(0)->events(), std::vector<std::string>{"close"}) << "closed and never started";
  EXPECT_FALSE(host->viewing());
}

TEST_F(HostStop, EndsAWriteBlockedOnTheNetwork) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  // Switched on after the hello and the offerless start are through, so the next write is the one
  // that sticks.
  conn->blockWrites();
  auto s = session(0);
  std::thread sender([s] { s->send(parsed(R"({"kind":"candidate"})")); });  // holds the host lock, stuck
  ASSERT_TRUE(conn->waitWriteBlocked());

  // Run on another thread so that the wait can be bounded. If it fails the program aborts, because
  // the destructor of a future from std::async would itself wait for the hung call.
  auto stopped = std::async(std::launch::async, [h = host] { h->stop(); });
  if (stopped.wait_for(kPatience) != std::future_status::ready) {
    std::fputs("stop() waited for a write that never ends\n", stderr);
    std::abort();
  }
  // The sender can finish because stop() closed the connection, which ended its write with an
  // error that send() drops.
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
    // The condition is always false and the deadline is ignored, so the wait ends early only
    // through the stop token. A host that did not pass its token on would sleep for a day.
    qva::waitFor(woken, lock, stop, 24h, [] { return false; });
    return !stop.stop_requested();
  }
};

TEST_F(HostStop, EndsABackOffWaitOnTheRealClock) {
  DayLongWaits dayLong;
  HostDeps deps;
  // With the ticket failing the dial is not reached, so the loop goes straight to its back-off
  // wait.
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
  // 250 messages for each of 4 senders gives 1,000 frames, written from four threads while the
  // loop's own thread routes signals.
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
      // n numbers the sender's messages, so lost, repeated or reordered frames can be found per
      // peer afterwards.
      for (int n = 0; n < perPeer; ++n) s->send(json::Value{{"kind", "candidate"}, {"n", n}});
    });
  std::atomic<int> wrongAnswers{0};
  std::thread watcher([&] {
    while (!go) std::this_thread::yield();
    // The four fixed peers stay for the whole loop, so viewing() must stay true while the passing
    // peer comes and goes, and the connection is up throughout.
    for (int i = 0; i < 2000; ++i)
      if (!host->connected() || !host->viewing()) ++wrongAnswers;
  });
  go = true;
  // Meanwhile the loop routes signals and lets a passing peer come and go.
  for (int n = 0; n < perPeer; ++n) {
    // Signals are dealt out in turn: p0 gets 0, 4, 8 and so on, p1 gets 1, 5, 9 and so on.
    conn->push(fmt::format(R"({{"type":"signal","from":"p{}","payload":{{"n":{}}}}})", n % peers, n));
    // Happens for n = 0, 25, ..., 225, ten times in all, which changes the registry while sends
    // and look-ups go on.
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
  // Frame 0 is the hello, so the count starts at 1.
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
  // Frames of different peers may be mixed in any order. Within one peer the numbers must be 0 to
  // 249 in sequence, because one thread sent them.
  for (auto& [peer, ns] : byPeer) EXPECT_EQ(ns, each) << peer << ": every frame, in its sender's order";
  for (int p = 0; p < peers; ++p) {
    std::vector<int> routed;
    for (auto& payload : session(p)->signals()) routed.push_back(payload["n"].get<int>());
    std::vector<int> expected;
    // For p1 this gives 1, 5, 9, ..., 249, the same dealing as in the push loop above.
    for (int n = p; n < perPeer; n += peers) expected.push_back(n);
    EXPECT_EQ(routed, expected) << "p" << p;
  }

  // Sends that race stop() are either written or dropped, never a fault.
  std::vector<std::thread> late;
  for (int p = 0; p < peers; ++p)
    late.emplace_back([s = session(p)] {
      for (int n = 0; n < 200; ++n) s->send(json::Value{{"n", n}});
    });
  // Runs while the late senders are still at work. Some sends meet an open connection and others a
  // closed one or none, and the test asks only that all threads end and each session is closed.
  stopAndJoin();
  for (auto& t : late) t.join();
  for (int p = 0; p < peers; ++p) EXPECT_EQ(session(p)->events().back(), "close");
  EXPECT_FALSE(host->viewing());
}

// ---- permission and grants ------------------------------------------------------------------------

using std::chrono::system_clock;

// A text that does not parse is recorded as a failure and gives the epoch, so that the caller
// still has a value.
system_clock::time_point wallAt(const char* rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : system_clock::time_point{};
}

// The shared fake clock, noting when a thread that slept on it has ended: a grant keeper's end is
// seen as it happens, not guessed from a quiet moment.
class ObservedClock final : public Clock {
 public:
  time_point now() override { return inner.now(); }
  // The thread is noted before it sleeps, so a keeper that is stopped in its first sleep is
  // counted as well.
  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    noteSleeper();
    return inner.sleepUntil(deadline, std::move(stop));
  }
  bool waitThreadsEnded(int n) {
    // 1,000 looks 10 ms apart make a bound of about ten seconds; real time is used because the
    // fake clock does not move by itself.
    for (int i = 0; i < 1000; ++i) {
      if (threadsEnded() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::FakeClock inner;

#ifdef _WIN32
  // mingw runs thread_local destructors after the thread's own storage is gone, so the thread
  // is watched through a handle of its own instead.
  ~ObservedClock() {
    // The handles are this object's own and must be closed here; a thread that has ended keeps its
    // handle open until then.
    for (HANDLE h : threads_) CloseHandle(h);
  }
  int threadsEnded() {
    std::lock_guard lock(mu_);
    int n = 0;
    // A thread's handle becomes signalled when the thread ends. With a timeout of 0 the call only
    // looks, so running threads count as 0 without holding up the test.
    for (HANDLE h : threads_) n += WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    return n;
  }

 private:
  void noteSleeper() {
    std::lock_guard lock(mu_);
    // The set lets each thread in once, however often it sleeps. The handle has to come from
    // OpenThread(), because the one that GetCurrentThread() returns means the calling thread
    // wherever it is used.
    if (seen_.insert(GetCurrentThreadId()).second) threads_.push_back(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
  }
  std::mutex mu_;
  std::set<DWORD> seen_;
  std::vector<HANDLE> threads_;
#else
  int threadsEnded() const { return ended_; }

 private:
  struct ExitNote {
    ObservedClock& clock;
    // Runs when the thread's local storage is torn down at its end, so the count goes up as the
    // thread finishes. It uses the clock by reference, so a noted thread must end before the clock
    // goes.
    ~ExitNote() { ++clock.ended_; }
  };
  // Made at a thread's first sleep and only then, so later sleeps on the same thread do not add to
  // the count.
  void noteSleeper() { thread_local ExitNote note{*this}; }
  std::atomic<int> ended_{0};
#endif
};

// Adds a grant file in a temporary directory and one time source for both of the host's clocks.
// Advancing the fake clock thus wakes the grant keepers and ages the grants by the same amount,
// and expiry times can be compared exactly.
class HostConsent : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    config.AskPermission = true;
    clockOverride = &observed;
    // The state directory does not exist yet. Tests that place a raw file there create it first.
    grantFile = fs::join(fs::join(dir.path(), "state"), "consent-grant");
    // Wall time is a fixed start plus what the fake clock has moved: after advance(10s) both are
    // ten seconds on.
    wallNow = [this] { return wallStart + (observed.now() - clockStart); };
  }

  // The wall-clock time the host sees now.
  system_clock::time_point wall() { return wallNow(); }

  // For one case of several in a test: a fresh log, asker and record of the fakes; makeHost()
  // then makes a fresh host.
  void freshCase() {
    // The log target must be set again, since the logger still holds the previous capture.
    // Resetting ticketCalls makes the next host's hello carry ticket 1 again.
    capture = std::make_shared<LogCapture>();
    log::setDestinations({capture});
    asker = std::make_shared<FakeAsker>();
    std::lock_guard lock(mu);
    sessions.clear();
    ticketCalls = 0;
  }

  // The frame a viewer gets while its question is open.
  std::string asking(const std::string& peer) { return consentFrame(peer, "asking"); }
  static std::string consentFrame(const std::string& peer, const char* state) {
    return fmt::format(R"({{"payload":{{"kind":"consent","state":"{}"}},"to":"{}","type":"signal"}})", state, peer) +
           "\n";
  }

  // The grant file names viewer until `until`, once it does; bounded.
  ::testing::AssertionResult waitGrant(const std::string& viewer, system_clock::time_point until) {
    ConsentGrant g;
    // Polls because the grant may be written by a question or keeper task. The time must match
    // exactly, so an older or later refresh by the same viewer does not pass.
    for (int i = 0; i < 1000; ++i) {
      g = readGrant(grantFile);
      if (g.viewer == viewer && g.until == until) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "grant names " << g.viewer << " until "
                                         << formatRFC3339Nano(toUTC(g.until));
  }

  // Session i has been started; bounded.
  bool waitStarted(std::size_t i) {
    for (int n = 0; n < 1000; ++n) {
      // The first event decides. A session that was closed without being started has "close" in
      // front and gives false straight away.
      if (auto s = session(i); s && !s->events().empty()) return s->events().front() == "start";
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Joins staff viewer `viewer` as `peer`, answers OK and waits for the session.
  void approve(const std::shared_ptr<FakeConnection>& conn, const std::string& peer, const std::string& viewer,
               std::size_t question) {
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"{}","staff":true,"viewer":"{}","who":"{}"}})", peer,
                           viewer, viewer));
    // question counts from 0 while waitAsked() wants a number of questions, hence the plus one.
    ASSERT_TRUE(asker->waitAsked(question + 1));
    // Read before the answer, because the session is made on the question's task after it. This
    // count is then the index of the new session.
    const std::size_t before = sessionCount();
    asker->answer(question, ConsentAnswer::allowed);
    ASSERT_TRUE(capture->waitFor(fmt::format("host: permission GIVEN for {}", viewer)));
    ASSERT_TRUE(waitStarted(before));
    // Lets the reader come to rest before the next step. The keeper's first sleep is not covered
    // by it and has to be waited for separately.
    ASSERT_TRUE(conn->waitIdle());
  }

  testing::TempDir dir;
  ObservedClock observed;
  // Uses observed and so has to be declared after it, since members are initialised in the order
  // of their declaration.
  const Clock::time_point clockStart = observed.now();
  const system_clock::time_point wallStart = wallAt("2026-12-15T10:00:00Z");
};

// What the grant file holds before the join; all but two of these name viewer v1.
enum class GrantState { none, fresh, sixtySecondsOld, expired, anotherViewers, corrupt, plusTwoHours, farFuture };

// Runs 2 settings, 4 forms of staff, 2 viewer identities and 8 grant files against each other, 128
// cases, each with a host of its own. The expected result is worked out by two small rules instead
// of a table.
TEST_F(HostConsent, WhoIsAskedAndWhoIsLetInAtOnce) {
  struct Staff {
    const char* json;  // as it appears in client-joined, empty when missing
    bool asks;         // when askPermission is on
  };
  const Staff staffs[] = {{R"(,"staff":true)", true}, {R"(,"staff":false)", false}, {R"(,"staff":null)", false},
                          {"", true}};
  const GrantState grants[] = {GrantState::none,         GrantState::fresh,     GrantState::sixtySecondsOld,
                               GrantState::expired,      GrantState::anotherViewers, GrantState::corrupt,
                               GrantState::plusTwoHours, GrantState::farFuture};
  int round = 0;
  for (bool askPermission : {true, false})
    for (const Staff& staff : staffs)
      for (const std::string viewer : {"", "v1"})
        for (GrantState grant : grants) {
          ++round;
          SCOPED_TRACE(fmt::format("askPermission {} staff{} viewer {:?} grant {}", askPermission, staff.json, viewer,
                                   static_cast<int>(grant)));
          freshCase();
          config.AskPermission = askPermission;
          // The fake time stands still during a case, so this is also the time at which the host
          // reads the grant.
          const auto now = wall();
          (void)fs::removeFile(grantFile);
          ASSERT_TRUE(fs::makeDirs(fs::dirName(grantFile)));
          std::string written;
          switch (grant) {
            case GrantState::none:
              break;
            case GrantState::fresh:
              written = fmt::format(R"({{"viewer":"v1","until":"{}"}})", formatRFC3339Nano(toUTC(now + consentGrace)));
              break;
            case GrantState::sixtySecondsOld:
              written = fmt::format(R"({{"viewer":"v1","until":"{}"}})", formatRFC3339Nano(toUTC(now + 60s)));
              break;
            case GrantState::expired:
              written = fmt::format(R"({{"viewer":"v1","until":"{}"}})", formatRFC3339Nano(toUTC(now - 1s)));
              break;
            case GrantState::anotherViewers:
              written = fmt::format(R"({{"viewer":"v2","until":"{}"}})", formatRFC3339Nano(toUTC(now + consentGrace)));
              break;
            case GrantState::corrupt:
              // Cut off in the middle of the object, so it must count as no grant, and the file
              // must stay as it is.
              written = R"({"viewer":"v1","until":)";
              break;
            case GrantState::plusTwoHours: {
              // The same instant as a UTC time 90 s on, written in a zone two hours east.
              CivilTime shifted = toUTC(now + 90s + 2h);
              shifted.offsetSeconds = 7200;
              written = fmt::format(R"({{"viewer":"v1","until":"{}"}})", formatRFC3339Nano(shifted));
              break;
            }
            case GrantState::farFuture:
              written = R"({"viewer":"v1","until":"2099-01-01T00:00:00Z"})";
              break;
          }
          if (!written.empty()) {
            ASSERT_TRUE(fs::writeFile(grantFile, written));
          }

          // The identity in the join must match the one in the file, so the empty identity is
          // covered by nothing. A far-future grant does count, though it is written back
          // shortened.
          const bool covered = viewer == "v1" && (grant == GrantState::fresh || grant == GrantState::sixtySecondsOld ||
                                                  grant == GrantState::plusTwoHours || grant == GrantState::farFuture);
          const bool needs = askPermission && staff.asks;
          // A grant matters only when permission is needed at all. If it is not, the viewer comes
          // in and the log does not mention a grant.
          const bool asked = needs && !covered;

          auto conn = connect();
          // staff.json brings its own leading comma, so an empty string leaves the field out
          // altogether.
          conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}"{},"viewer":"{}","who":"Ann"}})", round,
                                 staff.json, viewer));
          ASSERT_TRUE(conn->waitIdle());
          const std::string peer = fmt::format("p{}", round);
          if (asked) {
            ASSERT_TRUE(asker->waitAsked(1));
            ASSERT_TRUE(conn->waitFrames(2));
            EXPECT_EQ(asker->prompts(), std::vector{consentPrompt("Ann")});
            EXPECT_EQ(conn->frames(), (std::vector<std::string>{hello(1), asking(peer)}));
            EXPECT_EQ(sessionCount(), 0u) << "nobody let in unasked";
            EXPECT_TRUE(capture->waitFor(fmt::format("host: asking permission for Ann ({})", peer)));
          } else {
            EXPECT_EQ(sessionCount(), 1u);
            EXPECT_TRUE(asker->prompts().empty());
            EXPECT_EQ(conn->frames(), std::vector{hello(1)});
          }
          // The line appears when a grant stood in for a question, not when the viewer needed no
          // permission in the first place.
          EXPECT_EQ(capture->linesWith("was allowed in a moment ago").size(), needs && covered ? 1u : 0u);
          if (needs && covered) {
            EXPECT_EQ(capture->linesWith("moment ago")[0], "host: Ann was allowed in a moment ago; not asking again");
          }
          // A grant reaching too far is read once and written back bounded; without asking the
          // file is not even read.
          if (grant == GrantState::farFuture)
            EXPECT_EQ(readGrant(grantFile).until, needs ? now + consentGrace : wallAt("2099-01-01T00:00:00Z"));
          else if (written.empty())
            EXPECT_FALSE(fs::exists(grantFile)) << "nothing written";
          else
            EXPECT_EQ(fs::readFile(grantFile).value_or("?"), written) << "left as it was";
          stopAndJoin();
          // Without this, connect() would use the stopped host again in the next case.
          host.reset();
        }
}

TEST_F(HostConsent, AFarFutureGrantIsBoundedFromTheFirstTimeItIsRead) {
  ASSERT_TRUE(fs::makeDirs(fs::dirName(grantFile)));
  ASSERT_TRUE(fs::writeFile(grantFile, R"({"viewer":"v1","until":"2099-01-01T00:00:00Z"})"));
  createFailure = Error("no peer connection");  // admitted, but nothing registers: no refresh
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","viewer":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  // The grant in the file covered the first join, so it went through to the failing session
  // creation without a question.
  EXPECT_TRUE(asker->prompts().empty());
  // One second past the longest time a grant may run from the first read. With the year 2099 still
  // in force the second join would not be asked.
  observed.inner.advance(consentGrace + 1s);
  conn->push(R"({"type":"client-joined","peerId":"p2","viewer":"v1"})");
  ASSERT_TRUE(asker->waitAsked(1)) << "two minutes later the grant is over, whatever the file said";
}

TEST_F(HostConsent, EachAnswerAndWhatFollows) {
  const struct {
    ConsentAnswer answer;
    const char* line;
    const char* state;  // sent to the viewer; nullptr: none
    bool session;
  } cases[] = {
      {ConsentAnswer::allowed, "host: permission GIVEN for Ann", nullptr, true},
      {ConsentAnswer::timedOut, "host: permission request for Ann timed out; refused", "timeout", false},
      {ConsentAnswer::denied, "host: permission REFUSED for Ann", "denied", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    freshCase();
    (void)fs::removeFile(grantFile);
    const std::string peer = fmt::format("p{}", ++round);
    auto conn = connect();
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"{}","staff":true,"viewer":"v1","who":"Ann"}})", peer));
    ASSERT_TRUE(asker->waitAsked(1));
    ASSERT_TRUE(conn->waitFrames(2));
    // Time is not moved between this and the answer, so the grant must end exactly consentGrace
    // after it.
    const auto answeredAt = wall();
    asker->answer(0, c.answer);
    ASSERT_TRUE(capture->waitFor(c.line));
    std::vector<std::string> frames{hello(1), asking(peer)};
    // Only a refusal or a timeout is told to the viewer. After an approval the session itself
    // makes contact, so no third consent frame is expected.
    if (c.state) {
      ASSERT_TRUE(conn->waitFrames(3));
      frames.push_back(consentFrame(peer, c.state));
    }
    if (c.session) {
      ASSERT_TRUE(waitStarted(0));
    }
    ASSERT_TRUE(conn->waitIdle());
    EXPECT_EQ(conn->frames(), frames);
    EXPECT_EQ(sessionCount(), c.session ? 1u : 0u);
    if (c.session) {
      EXPECT_EQ(session(0)->events(), std::vector<std::string>{"start"});
      EXPECT_TRUE(waitGrant("v1", answeredAt + consentGrace)) << "the grant is written on OK";
      EXPECT_TRUE(host->hasViewer("v1"));
    } else {
      EXPECT_FALSE(fs::exists(grantFile)) << "no grant without OK";
    }
    stopAndJoin();
    host.reset();
  }
}

// A grant is tied to an identity. Without one there is nothing to write down, so the same peer id
// coming straight back is asked again.
TEST_F(HostConsent, AnApprovalWithoutAViewerIdentityWritesNoGrant) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true})");
  ASSERT_TRUE(asker->waitAsked(1));
  EXPECT_EQ(asker->prompts(), std::vector{consentPrompt("")});
  asker->answer(0, ConsentAnswer::allowed);
  ASSERT_TRUE(capture->waitFor("host: permission GIVEN for a Quelmar Tech"));
  ASSERT_TRUE(waitStarted(0));
  EXPECT_FALSE(fs::exists(grantFile));
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true})");
  ASSERT_TRUE(asker->waitAsked(2)) << "always asked again";
}

TEST_F(HostConsent, AViewerWhoLeavesWhileAskedWithdrawsTheQuestion) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(asker->waitAsked(1));
  ASSERT_TRUE(conn->waitFrames(2));
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  // The leave reaches the open question through its stop token, so the asker returns without an
  // answer.
  EXPECT_EQ(asker->waitResult(0), ConsentAnswer::withdrawn);
  ASSERT_TRUE(capture->waitFor("host: Ann left before anybody answered"));
  asker->answer(0, ConsentAnswer::allowed);  // too late: changes nothing
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{hello(1), asking("p1")})) << "nothing sent after";
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_FALSE(fs::exists(grantFile));
  // One line for the question being asked and none for a result, since nobody gave or refused
  // permission.
  EXPECT_TRUE(capture->linesWith("permission").size() == 1u) << "only the asking line";
}

TEST_F(HostConsent, TwoViewersApprovedOneAfterTheOther) {
  auto conn = connect();
  const auto first = wall();
  approve(conn, "p1", "v1", 0);
  // The keeper must be asleep before time moves. If it began its first sleep after the advance,
  // its turns would come later than the times worked out below.
  ASSERT_TRUE(observed.inner.waitForSleepers(1));  // v1's keeper
  observed.inner.advance(10s);
  approve(conn, "p2", "v2", 1);
  ASSERT_TRUE(observed.inner.waitForSleepers(2));  // and v2's
  // The file holds one grant at a time, so the approval of v2 has replaced that of v1.
  EXPECT_TRUE(waitGrant("v2", first + 10s + consentGrace)) << "the file names the second";

  // Each keeper goes back to sleep before time moves on, so that its next turn is 30 s after this one.
  observed.inner.advance(20s);  // v1's keeper wakes first
  // v1 was approved at 0 s and v2 at 10 s. At 30 s v1's keeper writes its grant again, and at 40 s
  // v2's does, so the file changes hands while both are in.
  EXPECT_TRUE(waitGrant("v1", first + consentRefresh + consentGrace)) << "the first's refresh puts its own back";
  ASSERT_TRUE(observed.inner.waitForSleepers(2));
  observed.inner.advance(10s);
  EXPECT_TRUE(waitGrant("v2", first + 40s + consentGrace));
  ASSERT_TRUE(observed.inner.waitForSleepers(2));

  // The second leaves: the file names v1 at that moment, so it is not v2's to refresh.
  observed.inner.advance(20s);  // v1's second refresh, at 60 s
  EXPECT_TRUE(waitGrant("v1", first + 60s + consentGrace));
  ASSERT_TRUE(observed.inner.waitForSleepers(2));
  conn->push(R"({"type":"client-left","peerId":"p2"})");
  // The leave is handled on the reader's thread, grant refresh included, so an idle reader means
  // that the file is in its final state for this step.
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(waitGrant("v1", first + 60s + consentGrace));
  // The first leaves: its grant is refreshed at departure.
  observed.inner.advance(5s);
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  // The departure at 65 s moves the end of the grant on from 60 s plus the grace, so the grace
  // counts from the leave and not from the keeper's last turn.
  EXPECT_TRUE(waitGrant("v1", first + 65s + consentGrace));
  EXPECT_FALSE(host->hasViewer("v1"));
}

TEST_F(HostConsent, ARejoinWithinTheGraceIsNotAskedAndOneAfterItIs) {
  auto conn = connect();
  approve(conn, "p1", "v1", 0);
  observed.inner.advance(5s);
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  observed.inner.advance(60s);
  // A new peer id with the same identity. It is 65 s after the approval and 60 s after the leave,
  // which is still covered by the grant renewed at the leave.
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v1","who":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(capture->linesWith("moment ago"),
            std::vector<std::string>{"host: v1 was allowed in a moment ago; not asking again"});
  EXPECT_EQ(sessionCount(), 2u);
  conn->push(R"({"type":"client-left","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  // p2's leave at 65 s renewed the grant once more, so the three minutes count from there.
  observed.inner.advance(3min);
  conn->push(R"({"type":"client-joined","peerId":"p3","staff":true,"viewer":"v1","who":"v1"})");
  ASSERT_TRUE(asker->waitAsked(2)) << "three minutes after leaving: asked again";
}

TEST_F(HostConsent, StopWithdrawsEveryQuestionAndJoinsTheirTasks) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"who":"Ann"})");
  conn->push(R"({"type":"client-joined","peerId":"p2","who":"Bo"})");
  ASSERT_TRUE(asker->waitAsked(2));
  // Uses question index 2 because the first two stay open. Their tasks may ask in either order,
  // which is why the checks on 0 and 1 below are the same.
  approve(conn, "p3", "v3", 2);
  ASSERT_TRUE(observed.inner.waitForSleepers(1));  // v3's keeper
  stopAndJoin();
  // stop() has returned: every task it started has ended, with nothing left to wait for.
  EXPECT_EQ(asker->result(0), ConsentAnswer::withdrawn);
  EXPECT_EQ(asker->result(1), ConsentAnswer::withdrawn);
  EXPECT_EQ(capture->linesWith("left before anybody answered").size(), 2u);
  // Counts threads that slept on this clock. The loop's thread did not, because the connection
  // held until the stop, so the one is v3's keeper.
  EXPECT_EQ(observed.threadsEnded(), 1) << "the keeper";
  EXPECT_FALSE(host->viewing());
  EXPECT_FALSE(host->hasViewer("v3"));
  // A join read after stop asks nobody.
  host->handleJoin("late", JoinInfo{.staff = true});
  EXPECT_EQ(asker->prompts().size(), 3u);
}

TEST_F(HostConsent, AViewerWhoLeavesWhileItsSessionIsMadeIsNotRegistered) {
  auto conn = connect();
  {
    std::lock_guard lock(mu);
    // The session is made on the question's task; the reader handles the leave meanwhile.
    onCreate = [&] {
      // Runs on the question's task, in the middle of making the session. Waiting for the log line
      // makes sure the reader has begun to handle the leave before the session is returned, and no
      // lock of the fixture is held meanwhile.
      conn->push(R"({"type":"client-left","peerId":"p1"})");
      EXPECT_TRUE(capture->waitFor("host: client p1 left"));
    };
  }
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(asker->waitAsked(1));
  const auto approvedAt = wall();
  asker->answer(0, ConsentAnswer::allowed);
  for (int i = 0; i < 1000 && (sessionCount() == 0 || session(0)->events().empty()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sessionCount(), 1u);
  // The leave took away the mark under which p1 was being admitted, so the finished session was no
  // longer wanted and was closed in place of being registered.
  EXPECT_EQ(session(0)->events(), std::vector<std::string>{"close"}) << "closed, never started";
  EXPECT_FALSE(host->viewing());
  EXPECT_FALSE(host->hasViewer("v1"));
  // No keeper: the grant written on OK runs out.
  EXPECT_TRUE(waitGrant("v1", approvedAt + consentGrace));
  // Moves time to the exact end of the grant. The second question below shows that a grant no
  // longer counts at the very moment it ends.
  observed.inner.advance(consentGrace);
  {
    std::lock_guard lock(mu);
    // The hook would otherwise push another leave if a later session were made.
    onCreate = nullptr;
  }
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(asker->waitAsked(2)) << "the grant ended";
  EXPECT_TRUE(waitGrant("v1", approvedAt + consentGrace)) << "never refreshed";
}

TEST_F(HostConsent, ASecondJoinWithdrawsTheOpenQuestionFirst) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(asker->waitAsked(1));
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  // Waiting for this result before the second question shows up keeps the slots apart: index 1 is
  // the question of the second join.
  EXPECT_EQ(asker->waitResult(0), ConsentAnswer::withdrawn);
  ASSERT_TRUE(asker->waitAsked(2));
  ASSERT_TRUE(capture->waitFor("host: client p1 joined again; the open question is withdrawn"));
  asker->answer(1, ConsentAnswer::allowed);
  ASSERT_TRUE(capture->waitFor("host: permission GIVEN for Ann"));
  ASSERT_TRUE(waitStarted(0));
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), 1u) << "one session, from the second question";
  // A question withdrawn by a new join ends the same way as one withdrawn by a leave, so the host
  // has to tell them apart to log the right line.
  EXPECT_TRUE(capture->linesWith("left before anybody answered").empty()) << "the peer did not leave";

  // A second join that a grant now covers withdraws the open question and comes in at once.
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v2"})");
  ASSERT_TRUE(asker->waitAsked(3));
  // Written by the test itself while p2's question is open, so that the second join finds a grant
  // the first one did not have.
  ASSERT_TRUE(writeGrant(grantFile, "v2", wall() + 60s));
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v2"})");
  EXPECT_EQ(asker->waitResult(2), ConsentAnswer::withdrawn);
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), 2u);
  EXPECT_EQ(asker->prompts().size(), 3u);
}

TEST_F(HostConsent, TheGrantKeeperEndsWhenItsViewerHasGone) {
  auto conn = connect();
  const auto first = wall();
  approve(conn, "p1", "v1", 0);
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  observed.inner.advance(consentRefresh);
  EXPECT_TRUE(waitGrant("v1", first + consentRefresh + consentGrace)) << "refreshed while there";
  // The keeper has gone back to sleep at 30 s and will wake at 60 s. The leave at 40 s falls in
  // between.
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  observed.inner.advance(10s);
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(waitGrant("v1", first + 40s + consentGrace)) << "refreshed at departure";
  observed.inner.advance(20s);
  // At 60 s the keeper wakes, finds its viewer gone and ends. Watching the thread itself means the
  // file is checked only after any write it could have made.
  ASSERT_TRUE(observed.waitThreadsEnded(1)) << "the keeper ended at its next turn";
  EXPECT_TRUE(waitGrant("v1", first + 40s + consentGrace)) << "and wrote nothing";

  // The viewer back within the grace: a new keeper for the new session.
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  // The viewer came back at 60 s, so the new keeper's first turn is at 90 s, as the last check
  // expects.
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  observed.inner.advance(consentRefresh);
  EXPECT_TRUE(waitGrant("v1", first + 90s + consentGrace));
}

TEST_F(HostConsent, AViewerWhoComesAndGoesKeepsOneKeeper) {
  auto conn = connect();
  approve(conn, "p1", "v1", 0);
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  // Four leave-and-return pairs, p1 to p2 up to p4 to p5, all before the keeper's first turn. With
  // the approved session that makes five, and the grant renewed at each leave avoids a question.
  for (int i = 2; i < 6; ++i) {
    conn->push(fmt::format(R"({{"type":"client-left","peerId":"p{}"}})", i - 1));
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}","staff":true,"viewer":"v1"}})", i));
  }
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), 5u);
  observed.inner.advance(consentRefresh);
  // The keeper of the first session is still the one writing at 30 s: on waking it finds the
  // identity present again and carries on.
  EXPECT_TRUE(waitGrant("v1", wallStart + consentRefresh + consentGrace)) << "the one keeper goes on";
  // Every keeper sleeps before anything else, so each one that ever ran is counted as it ends.
  stopAndJoin();
  EXPECT_EQ(observed.threadsEnded(), 1) << "one keeper for the viewer, not one per return";
}

TEST_F(HostConsent, WrongTypesInAJoinLetNobodyInUnasked) {
  // A valid grant for v1 is in place, so the joins that carry v1 in a list would come in unasked
  // if the list were read as that name.
  ASSERT_TRUE(writeGrant(grantFile, "v1", wall() + 60s));
  const char* joins[] = {
      R"({"type":"client-joined","peerId":"a","staff":"false","viewer":"v2"})",
      R"({"type":"client-joined","peerId":"b","staff":0})",
      R"({"type":"client-joined","peerId":"c","staff":[false]})",
      R"({"type":"client-joined","peerId":"d","staff":{"is":false}})",
      R"({"type":"client-joined","peerId":"e","staff":true,"viewer":["v1"]})",
      R"({"type":"client-joined","peerId":"f","staff":true,"viewer":1,"who":7})",
  };
  auto conn = connect();
  for (const char* join : joins) conn->push(join);
  ASSERT_TRUE(conn->waitIdle());
  // A question for each join, so no wrongly typed staff value passed for false, not even the text
  // "false" or the number 0.
  ASSERT_TRUE(asker->waitAsked(std::size(joins)));
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_TRUE(capture->linesWith("moment ago").empty()) << "a viewer that does not read is nobody's grant";
  // The who that is a number gives the same prompt as no name at all.
  for (const auto& prompt : asker->prompts()) EXPECT_EQ(prompt, consentPrompt(""));
}

TEST_F(HostConsent, NoMoreQuestionsAreOpenAtOnceThanSessionsAreAllowed) {
  auto conn = connect();
  // The limit is inclusive here, so 17 viewers join: p0 to p15 are asked, and p16 finds 16
  // questions open.
  for (std::size_t i = 0; i <= maxSessions; ++i)
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}","staff":true}})", i));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(asker->waitAsked(maxSessions));
  // The reader handles joins in order, so it is the last peer that goes unasked, whatever order
  // the question tasks run in.
  ASSERT_TRUE(capture->waitFor(fmt::format("host: {} permission questions already open; p{} not asked", maxSessions, maxSessions)));
  EXPECT_EQ(asker->prompts().size(), maxSessions);
  // An answered question makes room for the next.
  asker->answer(0, ConsentAnswer::denied);
  ASSERT_TRUE(capture->waitFor("host: permission REFUSED for a Quelmar Tech"));
  // The same peer tries again and now gets its question, as the refusal closed one of the 16.
  conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}","staff":true}})", maxSessions));
  EXPECT_TRUE(asker->waitAsked(maxSessions + 1));
}

}  // namespace
}  // namespace qva
