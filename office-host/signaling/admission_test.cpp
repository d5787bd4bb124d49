/*
 * Checks whom the host lets in at once and whom it first asks the person at the computer about,
 * and how a yes is remembered in the grant file. A test pushes client-joined and client-left
 * messages into a fake connection, answers through a fake asker, then compares frames, log lines,
 * sessions and the file on disk. Questions and grant keepers run on threads of their own, so the
 * tests wait for an observable effect before the next step. Time comes from one fake clock that
 * also drives the wall clock, which lets grant ends be compared exactly. Time must not be advanced
 * until the keepers concerned are asleep, or their next turn would be counted from the wrong
 * moment.
 */
#include "signaling/admission.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/fs.h"
#include "base/timefmt.h"
#include "testing/fakeclock.h"
#include "testing/tempdir.h"
#include "signaling/testhost.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using namespace hosttest;
using std::chrono::nanoseconds;
using testing::LogCapture;

// ---- admission ----------------------------------------------------------------------------------

using HostAdmission = HostTest;

// Works on the two plain functions without a host. A value of the wrong type reads as if it were
// missing, and a missing staff flag leads to a question, so a malformed message can't skip one. A
// null staff counts as false, unlike a string or a number, and the last row shows that keys match
// whatever their case.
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
    // Still the default configuration: with AskPermission off, none of the rows needs consent, not
    // even staff true.
    EXPECT_FALSE(needsConsent(config, join));
    config.AskPermission = true;
    EXPECT_EQ(needsConsent(config, join), c.askedWhenOn);
  }
}

// Sends one viewer of each kind over a single connection: declared staff, no staff flag, and
// declared not staff. The first two must end up as open questions while the third already has its
// session.
TEST_F(HostAdmission, ViewersThatNeedPermissionAreAskedFirstAndOthersLetInAtOnce) {
  config.AskPermission = true;
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"staff","staff":true})");
  conn->push(R"({"type":"client-joined","peerId":"unknown"})");
  conn->push(R"({"type":"client-joined","peerId":"customer","staff":false,"viewer":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(asker->waitAsked(2));
  ASSERT_EQ(sessionCount(), 1u) << "only the customer, unasked";
  // Three frames are the hello and two "asking" states. The customer gets no consent frame, since
  // it was never asked about.
  EXPECT_TRUE(conn->waitFrames(3));
  auto frames = conn->frames();
  std::sort(frames.begin() + 1, frames.end());  // the two questions' tasks send in either order
  EXPECT_EQ(frames, (std::vector<std::string>{
                        hello(1),
                        R"({"payload":{"kind":"consent","state":"asking"},"to":"staff","type":"signal"})"
                        "\n",
                        R"({"payload":{"kind":"consent","state":"asking"},"to":"unknown","type":"signal"})"
                        "\n",
                    }));
  // Session 0 must be the customer's, because it is the one session made so far. Sending through
  // it shows that its frames are addressed to that peer.
  session(0)->send(json::Value("x"));
  EXPECT_EQ(conn->frames().back(), std::string(R"({"payload":"x","to":"customer","type":"signal"})") + "\n");
}

// ---- permission and grants ------------------------------------------------------------------------

using std::chrono::system_clock;

// A time that doesn't parse fails the test but still returns the epoch, so the caller goes on
// without reading an empty optional.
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
  // The thread is noted before it sleeps, so a thread that has entered a sleep here even once will
  // be counted when it ends, including one stopped during its first sleep.
  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    noteSleeper();
    return inner.sleepUntil(deadline, std::move(stop));
  }
  // Polls in real time, up to 1000 times 10 ms or about ten seconds, because the end of a thread
  // doesn't depend on the fake time. It accepts more than n, so tests that need an exact number
  // compare threadsEnded() themselves.
  bool waitThreadsEnded(int n) {
    for (int i = 0; i < 1000; ++i) {
      if (threadsEnded() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Public because tests advance time and wait for sleepers on it directly; the host sees just the
  // wrapper.
  testing::FakeClock inner;

#ifdef _WIN32
  // mingw runs thread_local destructors after the thread's own storage is gone, so the thread
  // is watched through a handle of its own instead.
  ~ObservedClock() {
    for (HANDLE h : threads_) CloseHandle(h);
  }
  int threadsEnded() {
    std::lock_guard lock(mu_);
    int n = 0;
    // A thread handle becomes signalled when its thread ends and stays so. A wait of 0 ms
    // therefore asks without blocking, and the count never goes down.
    for (HANDLE h : threads_) n += WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    return n;
  }

 private:
  void noteSleeper() {
    std::lock_guard lock(mu_);
    // A thread that sleeps repeatedly gets one handle, as the insert reports true for a new id
    // alone. SYNCHRONIZE is the access right that waiting needs. The handle stays open until the
    // clock is destroyed, which also keeps Windows from giving the same id to a later thread.
    if (seen_.insert(GetCurrentThreadId()).second) threads_.push_back(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
  }
  std::mutex mu_;
  std::set<DWORD> seen_;
  std::vector<HANDLE> threads_;
#else
  int threadsEnded() const { return ended_; }

 private:
  // Its destructor runs as the thread exits and does the counting. It holds a reference, so the
  // clock has to outlive the threads that slept on it.
  struct ExitNote {
    ObservedClock& clock;
    ~ExitNote() { ++clock.ended_; }
  };
  // The note is built the first time a thread gets here and later calls leave it alone, so a
  // keeper that sleeps many times still counts once. It stays bound to the clock of that first
  // call.
  void noteSleeper() { thread_local ExitNote note{*this}; }
  std::atomic<int> ended_{0};
#endif
};

// Fixture for the permission tests: asking is switched on, the host runs on the observed clock,
// and the grant file lies in a temporary folder. The helpers wrap the waits that recur, each with
// a bound so that a failure ends the test instead of hanging it.
class HostConsent : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    config.AskPermission = true;
    clockOverride = &observed;
    // The "state" folder isn't created here. A test that writes the file by hand makes the folder
    // first, while writeGrant() creates it itself.
    grantFile = fs::join(fs::join(dir.path(), "state"), "consent-grant");
    // Wall time is the fixed start plus whatever the fake clock has moved. After advance(10s) the
    // host sees 10:00:10Z, so sleeps and grant ends can't drift apart.
    wallNow = [this] { return wallStart + (observed.now() - clockStart); };
  }

  // The wall-clock time the host sees now.
  system_clock::time_point wall() { return wallNow(); }

  // For one case of several in a test: a fresh log, asker and record of the fakes; makeHost()
  // then makes a fresh host.
  void freshCase() {
    capture = std::make_shared<LogCapture>();
    log::setDestinations({capture});
    asker = std::make_shared<FakeAsker>();
    // The record of sessions is shared with the host's threads, hence the lock. Clearing it makes
    // session(0) the first session of the new case.
    std::lock_guard lock(mu);
    sessions.clear();
    ticketCalls = 0;
  }

  std::string asking(const std::string& peer) { return consentFrame(peer, "asking"); }
  static std::string consentFrame(const std::string& peer, const char* state) {
    // Doubled braces are fmt's escape for a single one. Tests compare whole frames as text, so key
    // order and the closing line end both matter.
    return fmt::format(R"({{"payload":{{"kind":"consent","state":"{}"}},"to":"{}","type":"signal"}})", state, peer) +
           "\n";
  }

  // The grant file names viewer until `until`, once it does; bounded.
  ::testing::AssertionResult waitGrant(const std::string& viewer, system_clock::time_point until) {
    // Declared outside the loop so that the failure message can show what the file held at the
    // last read.
    ConsentGrant g;
    for (int i = 0; i < 1000; ++i) {
      g = readGrant(grantFile);
      // The end must match exactly, not roughly. That works because the fake clock stands still
      // between advances, so a test can work out the very instant a write used.
      if (g.viewer == viewer && g.until == until) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "grant names " << g.viewer << " until "
                                         << formatRFC3339Nano(toUTC(g.until));
  }

  // Session i has been started; bounded.
  bool waitStarted(std::size_t i) {
    for (int n = 0; n < 1000; ++n) {
      // The first event decides. A session that was closed without being started gives false at
      // once instead of waiting out the bound.
      if (auto s = session(i); s && !s->events().empty()) return s->events().front() == "start";
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Joins staff viewer `viewer` as `peer`, answers OK and waits for the session.
  void approve(const std::shared_ptr<FakeConnection>& conn, const std::string& peer, const std::string& viewer,
               std::size_t question) {
    // The viewer identity also serves as the name, which is why the log line awaited below
    // contains it.
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"{}","staff":true,"viewer":"{}","who":"{}"}})", peer,
                           viewer, viewer));
    // question is an index from zero while waitAsked() takes a count, so question 2 needs three
    // prompts to have appeared.
    ASSERT_TRUE(asker->waitAsked(question + 1));
    // Taken before the answer, this is the index the new session will get. Read afterwards, it
    // might already include that session and the wait would look one too far.
    const std::size_t before = sessionCount();
    asker->answer(question, ConsentAnswer::allowed);
    ASSERT_TRUE(capture->waitFor(fmt::format("host: permission GIVEN for {}", viewer)));
    ASSERT_TRUE(waitStarted(before));
    ASSERT_TRUE(conn->waitIdle());
  }

  testing::TempDir dir;
  ObservedClock observed;
  // Members are initialised in the order they are declared, so this has to stay below observed,
  // which it reads.
  const Clock::time_point clockStart = observed.now();
  const system_clock::time_point wallStart = wallAt("2026-12-15T10:00:00Z");
};

// What the grant file holds before a viewer joins. Failure traces print the number, so grant 3 is
// the expired one.
enum class GrantState { none, fresh, sixtySecondsOld, expired, anotherViewers, corrupt, plusTwoHours, farFuture };

// Runs every combination: 2 settings, 4 staff forms, 2 viewer identities and 8 grant states, 128
// rounds in all. The clock never moves here, so no keeper reaches its first refresh and any change
// to the file must come from the join itself.
TEST_F(HostConsent, WhoIsAskedAndWhoIsLetInAtOnce) {
  struct Staff {
    // Starts with a comma so that it can be spliced in after peerId, and an empty string leaves
    // the key out altogether.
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
              // A grant lasts 120 s from its writing, so one written 60 s ago has 60 s left.
              written = fmt::format(R"({{"viewer":"v1","until":"{}"}})", formatRFC3339Nano(toUTC(now + 60s)));
              break;
            case GrantState::expired:
              written = fmt::format(R"({{"viewer":"v1","until":"{}"}})", formatRFC3339Nano(toUTC(now - 1s)));
              break;
            case GrantState::anotherViewers:
              written = fmt::format(R"({{"viewer":"v2","until":"{}"}})", formatRFC3339Nano(toUTC(now + consentGrace)));
              break;
            case GrantState::corrupt:
              // Cut off in the middle of the object, so it isn't JSON and must read as no grant,
              // although the viewer's name is legible in it.
              written = R"({"viewer":"v1","until":)";
              break;
            case GrantState::plusTwoHours: {
              // The same instant as a UTC time 90 s on, written in a zone two hours east.
              CivilTime shifted = toUTC(now + 90s + 2h);
              // With now at 10:00:00Z the text reads 12:01:30+02:00, which is 10:01:30Z and within
              // the grace. Ignoring the offset would put the end more than two hours ahead, and
              // the host would then write a shortened end back, which the check for an unchanged
              // file would catch.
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

          // The expected result, worked out apart from the host's own code. An empty viewer is
          // never covered, even though the file names somebody.
          const bool covered = viewer == "v1" && (grant == GrantState::fresh || grant == GrantState::sixtySecondsOld ||
                                                  grant == GrantState::plusTwoHours || grant == GrantState::farFuture);
          const bool needs = askPermission && staff.asks;
          const bool asked = needs && !covered;

          auto conn = connect();
          conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}"{},"viewer":"{}","who":"Ann"}})", round,
                                 staff.json, viewer));
          ASSERT_TRUE(conn->waitIdle());
          const std::string peer = fmt::format("p{}", round);
          // A question runs on its own task, so its effects are waited for. An admission without
          // one is finished once the connection is idle and can be checked directly.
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
          // The line belongs to a question that a grant made unnecessary. A viewer who needed no
          // permission in the first place must not produce it, even with a valid grant on file.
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
          // The old host's threads have to be finished before the next round swaps the fakes and
          // rewrites the grant file.
          stopAndJoin();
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
  EXPECT_TRUE(asker->prompts().empty());
  // The first read at 10:00:00 cut the end to 10:02:00 and wrote that back; it is now 10:02:01. If
  // the bound were merely recomputed at each read, it would move along with now and the grant
  // would never end.
  observed.inner.advance(consentGrace + 1s);
  conn->push(R"({"type":"client-joined","peerId":"p2","viewer":"v1"})");
  ASSERT_TRUE(asker->waitAsked(1)) << "two minutes later the grant is over, whatever the file said";
}

// Takes each answer a person or the time-out can give through a fresh host. Permission sends the
// viewer no further consent frame, as the session itself follows; a refusal and a time-out each
// send their own state and leave no grant behind.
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
    // Read before answering. The clock stands still, so the grant's end must be exactly this plus
    // 120 s.
    const auto answeredAt = wall();
    asker->answer(0, c.answer);
    ASSERT_TRUE(capture->waitFor(c.line));
    std::vector<std::string> frames{hello(1), asking(peer)};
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

// With no identity there is nothing to remember the yes under: writeGrant() does nothing for an
// empty viewer and covers() is false for one. The same peer id coming back is therefore a new
// question.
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
  EXPECT_EQ(asker->waitResult(0), ConsentAnswer::withdrawn);
  ASSERT_TRUE(capture->waitFor("host: Ann left before anybody answered"));
  asker->answer(0, ConsentAnswer::allowed);  // too late: changes nothing
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{hello(1), asking("p1")})) << "nothing sent after";
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_FALSE(fs::exists(grantFile));
  // The asking, given, refused and timed-out lines all contain this word, so a count of one rules
  // out any outcome being logged after the withdrawal.
  EXPECT_TRUE(capture->linesWith("permission").size() == 1u) << "only the asking line";
}

TEST_F(HostConsent, AViewerWhoLeftBeforeTheQuestionsTaskRanIsNotToldAsking) {
  std::shared_ptr<FakeConnection> conn;
  std::atomic<bool> leaveFirst{true};
  // The reader handles the leave after the join, before the question's task gets going.
  onQuestionTask = [&](const std::string& peer) {
    // Just the first question's task is held up. The exchange clears the flag, so the second join
    // further down runs undisturbed.
    if (!leaveFirst.exchange(false)) return;
    conn->push(fmt::format(R"({{"type":"client-left","peerId":"{}"}})", peer));
    // Keeps the task here until the reader has dealt with the leave, which turns a race into a
    // fixed order.
    EXPECT_TRUE(capture->waitFor(fmt::format("host: client {} left", peer)));
  };
  conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(capture->waitFor("host: Ann left before anybody answered"));
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(conn->frames(), std::vector{hello(1)}) << "a viewer who has already left gets no state";
  EXPECT_TRUE(asker->prompts().empty()) << "nobody is asked about a viewer who has gone";
  EXPECT_TRUE(capture->linesWith("asking permission").empty());
  EXPECT_EQ(sessionCount(), 0u);

  // Back again and still there when its question's task runs: asked as always.
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(asker->waitAsked(1));
  ASSERT_TRUE(conn->waitFrames(2));
  EXPECT_EQ(conn->frames(), (std::vector<std::string>{hello(1), asking("p1")}));
}

// Two keepers take turns on a file that holds one viewer. In seconds from the first approval, v1's
// keeper wakes at 30 and 60 and v2's at 40, and each refresh sets the end 120 s on. A departure
// refreshes the grant only if the file still names the one who leaves.
TEST_F(HostConsent, TwoViewersApprovedOneAfterTheOther) {
  auto conn = connect();
  const auto first = wall();
  approve(conn, "p1", "v1", 0);
  // A keeper not yet asleep when time moves would reckon its 30 s from the later time, and the
  // whole timetable below would shift.
  ASSERT_TRUE(observed.inner.waitForSleepers(1));  // v1's keeper
  observed.inner.advance(10s);
  approve(conn, "p2", "v2", 1);
  ASSERT_TRUE(observed.inner.waitForSleepers(2));  // and v2's
  EXPECT_TRUE(waitGrant("v2", first + 10s + consentGrace)) << "the file names the second";

  // Each keeper goes back to sleep before time moves on, so that its next turn is 30 s after this one.
  observed.inner.advance(20s);  // v1's keeper wakes first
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
  ASSERT_TRUE(conn->waitIdle());
  // A refresh for v2 here would have replaced the file with v2 and the same end, so it is the name
  // that tells the two apart.
  EXPECT_TRUE(waitGrant("v1", first + 60s + consentGrace));
  // The first leaves: its grant is refreshed at departure.
  observed.inner.advance(5s);
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(waitGrant("v1", first + 65s + consentGrace));
  EXPECT_FALSE(host->hasViewer("v1"));
}

TEST_F(HostConsent, ARejoinWithinTheGraceIsNotAskedAndOneAfterItIs) {
  auto conn = connect();
  approve(conn, "p1", "v1", 0);
  observed.inner.advance(5s);
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  // The departure at 5 s moved the end to 125 s. At 65 s there is still a minute left, so the
  // viewer comes in unasked.
  observed.inner.advance(60s);
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v1","who":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(capture->linesWith("moment ago"),
            std::vector<std::string>{"host: v1 was allowed in a moment ago; not asking again"});
  EXPECT_EQ(sessionCount(), 2u);
  conn->push(R"({"type":"client-left","peerId":"p2"})");
  ASSERT_TRUE(conn->waitIdle());
  // The second departure, at 65 s, set the end to 185 s, and this moves time to 245 s.
  observed.inner.advance(3min);
  conn->push(R"({"type":"client-joined","peerId":"p3","staff":true,"viewer":"v1","who":"v1"})");
  ASSERT_TRUE(asker->waitAsked(2)) << "three minutes after leaving: asked again";
}

TEST_F(HostConsent, StopWithdrawsEveryQuestionAndJoinsTheirTasks) {
  auto conn = connect();
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"who":"Ann"})");
  conn->push(R"({"type":"client-joined","peerId":"p2","who":"Bo"})");
  // Both earlier questions must be up before approve() is called, as it answers by index and
  // expects its own to be number 2.
  ASSERT_TRUE(asker->waitAsked(2));
  approve(conn, "p3", "v3", 2);
  ASSERT_TRUE(observed.inner.waitForSleepers(1));  // v3's keeper
  stopAndJoin();
  // stop() has returned: every task it started has ended, with nothing left to wait for.
  EXPECT_EQ(asker->result(0), ConsentAnswer::withdrawn);
  EXPECT_EQ(asker->result(1), ConsentAnswer::withdrawn);
  EXPECT_EQ(capture->linesWith("left before anybody answered").size(), 2u);
  // Question tasks don't sleep on this clock, so the two withdrawn ones don't add to the count.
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
    // The hook is read on the question's task, so setting and clearing it takes the shared lock.
    std::lock_guard lock(mu);
    // The session is made on the question's task; the reader handles the leave meanwhile.
    onCreate = [&] {
      conn->push(R"({"type":"client-left","peerId":"p1"})");
      EXPECT_TRUE(capture->waitFor("host: client p1 left"));
    };
  }
  conn->push(R"({"type":"client-joined","peerId":"p1","staff":true,"viewer":"v1","who":"Ann"})");
  ASSERT_TRUE(asker->waitAsked(1));
  const auto approvedAt = wall();
  asker->answer(0, ConsentAnswer::allowed);
  // waitStarted() won't do here, since a first event of "close" makes it return false. The session
  // count is tested first so that session(0) isn't used before it exists.
  for (int i = 0; i < 1000 && (sessionCount() == 0 || session(0)->events().empty()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sessionCount(), 1u);
  EXPECT_EQ(session(0)->events(), std::vector<std::string>{"close"}) << "closed, never started";
  EXPECT_FALSE(host->viewing());
  EXPECT_FALSE(host->hasViewer("v1"));
  // No keeper: the grant written on OK runs out.
  EXPECT_TRUE(waitGrant("v1", approvedAt + consentGrace));
  // Exactly the grace, without an extra second: a grant covers times before its end, so at the end
  // itself it is already over.
  observed.inner.advance(consentGrace);
  {
    std::lock_guard lock(mu);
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
  EXPECT_EQ(asker->waitResult(0), ConsentAnswer::withdrawn);
  ASSERT_TRUE(asker->waitAsked(2));
  ASSERT_TRUE(capture->waitFor("host: client p1 joined again; the open question is withdrawn"));
  asker->answer(1, ConsentAnswer::allowed);
  ASSERT_TRUE(capture->waitFor("host: permission GIVEN for Ann"));
  ASSERT_TRUE(waitStarted(0));
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), 1u) << "one session, from the second question";
  EXPECT_TRUE(capture->linesWith("left before anybody answered").empty()) << "the peer did not leave";

  // A second join that a grant now covers withdraws the open question and comes in at once.
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v2"})");
  ASSERT_TRUE(asker->waitAsked(3));
  // Replaces v1's grant, written on the approval above. Time doesn't move in this test, so v1's
  // keeper can't wake and put its own back.
  ASSERT_TRUE(writeGrant(grantFile, "v2", wall() + 60s));
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v2"})");
  EXPECT_EQ(asker->waitResult(2), ConsentAnswer::withdrawn);
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), 2u);
  EXPECT_EQ(asker->prompts().size(), 3u);
}

// In seconds from the approval: refreshed at 30, left at 40 with the end set to 160, and at 60 the
// keeper wakes, finds its viewer gone and ends. The viewer returns at 60, still covered, and the
// new keeper's first refresh at 90 sets the end to 210.
TEST_F(HostConsent, TheGrantKeeperEndsWhenItsViewerHasGone) {
  auto conn = connect();
  const auto first = wall();
  approve(conn, "p1", "v1", 0);
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  observed.inner.advance(consentRefresh);
  EXPECT_TRUE(waitGrant("v1", first + consentRefresh + consentGrace)) << "refreshed while there";
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  observed.inner.advance(10s);
  conn->push(R"({"type":"client-left","peerId":"p1"})");
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_TRUE(waitGrant("v1", first + 40s + consentGrace)) << "refreshed at departure";
  observed.inner.advance(20s);
  ASSERT_TRUE(observed.waitThreadsEnded(1)) << "the keeper ended at its next turn";
  EXPECT_TRUE(waitGrant("v1", first + 40s + consentGrace)) << "and wrote nothing";

  // The viewer back within the grace: a new keeper for the new session.
  conn->push(R"({"type":"client-joined","peerId":"p2","staff":true,"viewer":"v1"})");
  ASSERT_TRUE(conn->waitIdle());
  // The old keeper has ended, so the one sleeper must be the new one.
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  observed.inner.advance(consentRefresh);
  EXPECT_TRUE(waitGrant("v1", first + 90s + consentGrace));
}

TEST_F(HostConsent, AViewerWhoComesAndGoesKeepsOneKeeper) {
  auto conn = connect();
  approve(conn, "p1", "v1", 0);
  ASSERT_TRUE(observed.inner.waitForSleepers(1));
  // Four quick departures and returns, p1 to p5, with no time passing. The sleeping keeper never
  // notices the gaps and carries on for the latest session.
  for (int i = 2; i < 6; ++i) {
    conn->push(fmt::format(R"({{"type":"client-left","peerId":"p{}"}})", i - 1));
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}","staff":true,"viewer":"v1"}})", i));
  }
  ASSERT_TRUE(conn->waitIdle());
  EXPECT_EQ(sessionCount(), 5u);
  observed.inner.advance(consentRefresh);
  EXPECT_TRUE(waitGrant("v1", wallStart + consentRefresh + consentGrace)) << "the one keeper goes on";
  // Every keeper sleeps before anything else, so each one that ever ran is counted as it ends.
  stopAndJoin();
  EXPECT_EQ(observed.threadsEnded(), 1) << "one keeper for the viewer, not one per return";
}

TEST_F(HostConsent, WrongTypesInAJoinLetNobodyInUnasked) {
  // The grant names v1 so that a viewer given as a list holding "v1" would show up as an admission
  // if it were taken for the string.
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
  ASSERT_TRUE(asker->waitAsked(std::size(joins)));
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_TRUE(capture->linesWith("moment ago").empty()) << "a viewer that does not read is nobody's grant";
  // The names of the wrong type are dropped as well, so every question uses the wording for an
  // unnamed viewer.
  for (const auto& prompt : asker->prompts()) EXPECT_EQ(prompt, consentPrompt(""));
}

TEST_F(HostConsent, NoMoreQuestionsAreOpenAtOnceThanSessionsAreAllowed) {
  auto conn = connect();
  // One join more than the limit, numbered from p0, so the one turned away is p followed by
  // maxSessions. That is why the log line below takes the same number twice: as the count of open
  // questions and as the peer.
  for (std::size_t i = 0; i <= maxSessions; ++i)
    conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}","staff":true}})", i));
  ASSERT_TRUE(conn->waitIdle());
  ASSERT_TRUE(asker->waitAsked(maxSessions));
  ASSERT_TRUE(capture->waitFor(fmt::format("host: {} permission questions already open; p{} not asked", maxSessions, maxSessions)));
  EXPECT_EQ(asker->prompts().size(), maxSessions);
  // An answered question makes room for the next.
  asker->answer(0, ConsentAnswer::denied);
  // Awaited before the next join is pushed, so that the join is read after the refusal and not
  // while all places are still taken.
  ASSERT_TRUE(capture->waitFor("host: permission REFUSED for a Quelmar Tech"));
  conn->push(fmt::format(R"({{"type":"client-joined","peerId":"p{}","staff":true}})", maxSessions));
  EXPECT_TRUE(asker->waitAsked(maxSessions + 1));
}

}  // namespace
}  // namespace qva
