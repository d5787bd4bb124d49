#include "desktop/desktopwatch.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <variant>

#include "base/fs.h"
#include "base/logger.h"
#include "desktop/screensaver.h"
#include "desktop/statefiles.h"
#include "testing/logcapture.h"
#include "testing/skippingclock.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SkippingClock;
using Step = DesktopWatch::Step;
using Dur = std::chrono::steady_clock::duration;

// Tick times are offsets from this fixed point, so the results do not depend on the real clock.
const Clock::time_point t0 = Clock::time_point(1000h);

// Plays the input desktop tick by tick, and a screen saver that takes `dismissTakes` to close.
class FakeDesktop final : public DesktopSystem {
 public:
  std::deque<Result<std::string>> names;  // one per read; "Default" when empty
  Result<int> dismissed = 1;
  int dismissCalls = 0;
  std::function<void()> onDismiss;

  Result<std::string> inputDesktopName() override {
    if (names.empty()) return std::string("Default");
    // Copied before the pop, which destroys the queued element.
    Result<std::string> next = names.front();
    names.pop_front();
    return next;
  }
  Result<int> dismissScreenSaver() override {
    ++dismissCalls;
    if (onDismiss) onDismiss();
    return dismissed;
  }
};

// Redirects the log for the length of one test and hands out its lines in slices; the temporary
// folder serves as the state folder where a test needs only one.
class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({capture});
  }
  // The deleter does nothing because the stderr writer is not owned here. Without this step the
  // capture would stay the log's destination after the test.
  void TearDown() override { log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})}); }
  // Lines logged since the last call.
  std::vector<std::string> newLines() {
    auto all = capture->lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    // Moves the mark to the end, so the next call starts with lines not yet handed out.
    seen = all.size();
    return out;
  }
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  std::size_t seen = 0;
  testing::TempDir dir;
};

using DesktopWatchTest = Logged;

// One tick of a sequence: what the system reports, whether a viewer is connected, and when.
struct Tick {
  std::variant<std::string, Error> input;
  bool viewing = false;
  Dur at{};  // after t0
  // The exact lines this tick must log, in order; empty means that it must log nothing.
  std::vector<std::string> logs{};
  Step step = Step::watch;
};

Tick desk(std::string n, Dur at, std::vector<std::string> logs = {}, bool viewing = false) {
  return {std::move(n), viewing, at, std::move(logs)};
}
Tick failure(Dur at, std::vector<std::string> logs = {}) {
  return {Error("OpenInputDesktop: Access is denied."), false, at, std::move(logs)};
}

const std::string readFailed = "agent: cannot read the input desktop: OpenInputDesktop: Access is denied.";
// The expected line shows names as quote() prints them, with backslashes doubled. Only the default
// value of mine is escaped here; another value goes in as it stands.
std::string stay(const std::string& n, const std::string& mine = "winsta0\\default") {
  return "agent: input desktop is now \"" + n + "\", which the service cannot start an agent on; staying on \"" +
         (mine == "winsta0\\default" ? "winsta0\\\\default" : mine) + "\" until it comes back";
}
// The agent's own desktop must be passed already quoted and escaped, unlike in stay().
std::string standDown(const std::string& n, const std::string& quotedMine = "\"winsta0\\\\default\"") {
  return "agent: input desktop is now \"" + n + "\", ours is " + quotedMine + " — standing down so the service can follow it";
}
const std::string closedOne = "agent: a viewer is connected; closed the screen saver (1 window(s))";

TEST_F(DesktopWatchTest, SequencesOfInputDesktopsGiveTheirLogLinesAndStandDowns) {
  struct Case {
    std::string name;
    std::string mine = "winsta0\\default";
    std::vector<Tick> ticks;
    std::string recorded;  // state/input-desktop afterwards; empty: no file
  };
  std::vector<Tick> nine, ten, eleven, twoRuns;
  // Index 9 is the tenth failure, the one that logs. The three lists stop just before it, at it
  // and just after it.
  for (int i = 0; i < 11; ++i) {
    const auto at = i * 500ms;
    if (i < 9) nine.push_back(failure(at));
    if (i < 10) ten.push_back(failure(at, i == 9 ? std::vector{readFailed} : std::vector<std::string>{}));
    eleven.push_back(failure(at, i == 9 ? std::vector{readFailed} : std::vector<std::string>{}));
  }
  // Ticks 0 to 9 are the first run, 10 is the good read and 11 to 20 are the second run, so the
  // lines are due at 9 and 20.
  for (int i = 0; i < 21; ++i) {
    // Ten failures, a good read, then ten again: each run of failures is logged at its tenth.
    const auto at = i * 500ms;
    if (i == 10) twoRuns.push_back(desk("Default", at));
    else twoRuns.push_back(failure(at, i == 9 || i == 20 ? std::vector{readFailed} : std::vector<std::string>{}));
  }
  // In the case of a viewer on the screen saver, the first dismissal is at 500 ms. At 5499 ms only
  // 4999 ms have passed, so nothing happens; at 5500 ms the five seconds are up. The tick at 10 s
  // has no viewer, and 10500 ms is again five seconds after the last attempt. In the final case
  // nine misses are followed by a good read of a foreign desktop, so the failure after it counts
  // as the first and stays silent.
  const Case cases[] = {
      {"our own desktop in any case changes nothing",
       "winsta0\\default",
       {desk("Default", 0ms), desk("DEFAULT", 500ms), desk("default", 1s)}},
      {"nine failures in a row log nothing", "winsta0\\default", nine},
      {"the tenth failure logs once", "winsta0\\default", ten},
      {"the eleventh logs nothing more", "winsta0\\default", eleven},
      {"a good read starts a new run", "winsta0\\default", twoRuns},
      {"a failure in the middle of a run of stays does not repeat the stay",
       "winsta0\\default",
       {desk("Screen-saver", 0ms, {stay("Screen-saver")}), failure(500ms), desk("Screen-saver", 1s)}},
      {"locked: the logon desktop is followed",
       "winsta0\\default",
       {desk("Default", 0ms), desk("Winlogon", 500ms, {standDown("Winlogon")})},
       "Winlogon"},
      {"signed in: from the logon desktop to the user's",
       "winsta0\\Winlogon",
       {desk("WINLOGON", 0ms), desk("Default", 500ms, {standDown("Default", "\"winsta0\\\\Winlogon\"")})},
       "Default"},
      {"recorded exactly as the system reported it",
       "winsta0\\Winlogon",
       {desk("DEFAULT", 0ms, {standDown("DEFAULT", "\"winsta0\\\\Winlogon\"")})},
       "DEFAULT"},
      {"leaving, coming back and leaving again logs the stay again",
       "winsta0\\default",
       {desk("Screen-saver", 0ms, {stay("Screen-saver")}), desk("Screen-saver", 500ms), desk("Screen-saver", 1s),
        desk("Default", 1500ms), desk("Screen-saver", 2s, {stay("Screen-saver")}),
        desk("Disconnect", 2500ms, {stay("Disconnect")}), desk("Screen-saver", 3s, {stay("Screen-saver")}),
        desk("Winlogon", 3500ms, {standDown("Winlogon")})},
       "Winlogon"},
      {"a name that differs only in case is another stay line",
       "winsta0\\default",
       {desk("Screen-saver", 0ms, {stay("Screen-saver")}), desk("SCREEN-SAVER", 500ms, {stay("SCREEN-SAVER")})}},
      {"the screen saver with no viewer: the stay line once, no attempt",
       "winsta0\\default",
       {desk("Screen-saver", 0ms, {stay("Screen-saver")}), desk("Screen-saver", 5s), desk("Screen-saver", 10s),
        desk("Screen-saver", 60s)}},
      {"a viewer on the screen saver: at once, then every five seconds",
       "winsta0\\default",
       {desk("Screen-saver", 0ms, {stay("Screen-saver")}), desk("Screen-saver", 500ms, {closedOne}, true),
        desk("Screen-saver", 1s, {}, true), desk("Screen-saver", 5499ms, {}, true),
        desk("Screen-saver", 5500ms, {closedOne}, true), desk("Screen-saver", 6s, {}, true),
        desk("Screen-saver", 10s, {}, false), desk("Screen-saver", 10500ms, {closedOne}, true)}},
      {"another unfollowable desktop with a viewer is never closed",
       "winsta0\\default",
       {desk("Disconnect", 0ms, {stay("Disconnect")}, true), desk("Disconnect", 5s, {}, true),
        desk("Disconnect", 10s, {}, true)}},
      {"a move after a failure resets the count",
       "winsta0\\default",
       {failure(0ms), failure(500ms), failure(1s), failure(1500ms), failure(2s), failure(2500ms), failure(3s),
        failure(3500ms), failure(4s), desk("Screen-saver", 4500ms, {stay("Screen-saver")}), failure(5s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir state;
    FakeDesktop desktop;
    bool viewing = false;
    // The watch calls this function at check time, so changing the variable between ticks connects
    // or disconnects the viewer.
    DesktopWatch watch(c.mine, [&] { return viewing; }, desktop, state.path());
    // Drops anything logged before the first tick, so that it is not counted against that tick.
    newLines();
    int expectedDismissals = 0;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& tick = c.ticks[i];
      SCOPED_TRACE("tick " + std::to_string(i));
      if (auto* n = std::get_if<std::string>(&tick.input)) desktop.names.push_back(*n);
      else desktop.names.push_back(fail(std::get<Error>(tick.input)));
      viewing = tick.viewing;
      const Step step = watch.check(t0 + tick.at);
      const std::vector<std::string> got = newLines();
      EXPECT_EQ(got, tick.logs);
      // The expected step is derived from the expected lines: a tick stands down exactly when one
      // of them says so.
      const bool standing = std::ranges::any_of(tick.logs, [](auto& l) { return l.find("standing down") != std::string::npos; });
      EXPECT_EQ(step, standing ? Step::standDown : Step::watch);
      // Counting the expected "closed" lines gives the number of dismissals, so an extra call that
      // the log did not show would still be caught below.
      expectedDismissals += static_cast<int>(std::ranges::count(tick.logs, closedOne));
    }
    EXPECT_EQ(desktop.dismissCalls, expectedDismissals);
    const std::string file = desktopStateFile(state.path());
    // A case without a stand-down must leave no file at all, not even an empty one.
    if (c.recorded.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      auto text = fs::readFile(file);
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, c.recorded) << "the bare name, no line end";
    }
  }
}

// The failure at 0 ms blocks attempts until 5 s, and the one at 5 s blocks them until 10 s, which
// is why 4999 ms and 9999 ms log nothing.
TEST_F(DesktopWatchTest, AFailedAttemptIsLoggedAndWaitsItsTurnLikeASuccessfulOne) {
  FakeDesktop desktop;
  desktop.dismissed = fail(Error("OpenDesktop(Screen-saver): Access is denied."));
  DesktopWatch watch("winsta0\\default", [] { return true; }, desktop, dir.path());
  const std::string failed =
      "agent: a viewer is connected but the screen saver could not be closed: OpenDesktop(Screen-saver): Access is denied.";
  const std::pair<Dur, std::vector<std::string>> ticks[] = {
      {0ms, {stay("Screen-saver"), failed}}, {500ms, {}}, {4999ms, {}}, {5s, {failed}}, {9999ms, {}}};
  for (const auto& [at, want] : ticks) {
    desktop.names.push_back(std::string("Screen-saver"));
    EXPECT_EQ(watch.check(t0 + at), Step::watch);
    EXPECT_EQ(newLines(), want);
  }
  // Closing no windows still counts as success. The lower-case name also brings a new stay line,
  // because the logged name is compared exactly, while the screen saver is recognised in any case.
  desktop.dismissed = 0;
  desktop.names.push_back(std::string("screen-saver"));
  watch.check(t0 + 10s);
  EXPECT_EQ(newLines(), (std::vector<std::string>{stay("screen-saver"),
                                                  "agent: a viewer is connected; closed the screen saver (0 window(s))"}));
}

// Calling an empty std::function would throw, so the watch must test it first. The ticks lie five
// seconds apart, so the waiting time cannot be what prevents an attempt.
TEST_F(DesktopWatchTest, WithoutAViewingFunctionNobodyIsViewing) {
  FakeDesktop desktop;
  DesktopWatch watch("winsta0\\default", nullptr, desktop, dir.path());
  for (int i = 0; i < 3; ++i) {
    desktop.names.push_back(std::string("Screen-saver"));
    watch.check(t0 + i * 5s);
  }
  EXPECT_EQ(desktop.dismissCalls, 0);
  EXPECT_EQ(newLines(), std::vector<std::string>{stay("Screen-saver")});
}

TEST_F(DesktopWatchTest, AnUnwritableStateFolderIsLoggedAndTheAgentStandsDownAllTheSame) {
  const std::string blocked = dir.file("state");
  // A plain file where the folder belongs makes the write fail.
  ASSERT_TRUE(fs::writeFile(blocked, "a file where the folder should be"));
  FakeDesktop desktop;
  desktop.names.push_back(std::string("Winlogon"));
  DesktopWatch watch("winsta0\\default", nullptr, desktop, blocked);
  EXPECT_EQ(watch.check(t0), Step::standDown);
  const auto got = newLines();
  // The stand-down line comes first because it is logged before the name is written.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], standDown("Winlogon"));
  EXPECT_TRUE(got[1].starts_with("agent: record input desktop: ")) << got[1];
  EXPECT_NE(got[1].find(blocked), std::string::npos) << got[1];
}

// Bare names match without the window station in front, in any case, but only as a whole: a
// trailing blank or an extra digit is enough to fail.
TEST(Followable, OnlyTheUserAndLogonDesktops) {
  const std::pair<const char*, bool> cases[] = {
      {"Default", true},       {"DEFAULT", true},        {"Winlogon", true},     {"WINLOGON", true},
      {"Screen-saver", false}, {"Disconnect", false},    {"", false},            {"winsta0", false},
      {"Default ", false},     {"Winlogon2", false},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(followable(n), want) << n;
}

// The limit is inclusive: 4999 ms after the last attempt is too soon, and 5 s is enough.
TEST(ShouldDismiss, TheScreenSaverWithAViewerAtMostEveryFiveSeconds) {
  struct Case {
    const char* name;
    const char* desktop;
    bool viewing;
    std::optional<Dur> last;  // before now; empty: never
    bool want;
  } cases[] = {
      {"first attempt", "Screen-saver", true, std::nullopt, true},
      {"4.999 s after the last", "Screen-saver", true, 4999ms, false},
      {"5 s after the last", "Screen-saver", true, 5s, true},
      {"long after", "Screen-saver", true, 1h, true},
      {"just now", "Screen-saver", true, 0s, false},
      {"upper case", "SCREEN-SAVER", true, std::nullopt, true},
      {"mixed case", "sCrEeN-sAvEr", true, 5s, true},
      {"no viewer", "Screen-saver", false, std::nullopt, false},
      {"no viewer, long after", "Screen-saver", false, 1h, false},
      {"another unfollowable desktop", "Disconnect", true, std::nullopt, false},
      {"the logon desktop", "Winlogon", true, std::nullopt, false},
      {"a near miss", "Screen-saver2", true, std::nullopt, false},
      {"a path is not the name", "winsta0\\Screen-saver", true, std::nullopt, false},
  };
  const Clock::time_point now = t0 + 1h;
  for (const auto& c : cases) {
    std::optional<Clock::time_point> last;
    // Ages become time points counted back from now; the age of one hour lands exactly on t0.
    if (c.last) last = now - *c.last;
    EXPECT_EQ(shouldDismiss(c.desktop, c.viewing, last, now), c.want) << c.name;
  }
}

// Records the time of each check (the clock moves only when the watch sleeps, or when a dismissal
// takes time), and stops the run after a number of them.
class TimedDesktop final : public DesktopSystem {
 public:
  TimedDesktop(SkippingClock& clock, std::stop_source& stop) : clock_(clock), stop_(stop) {}
  std::vector<Dur> readAt;
  std::deque<std::string> names;
  std::size_t stopAfter = 0;
  Dur dismissTakes{};

  Result<std::string> inputDesktopName() override {
    readAt.push_back(clock_.elapsed());
    if (readAt.size() == stopAfter) stop_.request_stop();
    if (names.empty()) return std::string("Default");
    std::string n = names.front();
    names.pop_front();
    return n;
  }
  Result<int> dismissScreenSaver() override {
    clock_.advance(dismissTakes);
    return 1;
  }

 private:
  SkippingClock& clock_;
  std::stop_source& stop_;
};

TEST_F(DesktopWatchTest, RunsAtOnceThenEveryHalfSecondUntilStoppedOrStandingDown) {
  {
    SCOPED_TRACE("stopped");
    SkippingClock clock(t0);
    std::stop_source stop;
    TimedDesktop desktop(clock, stop);
    desktop.stopAfter = 4;
    DesktopWatch watch("winsta0\\default", nullptr, desktop, dir.path());
    EXPECT_EQ(runDesktopWatch(watch, clock, stop.get_token()), Step::watch);
    EXPECT_EQ(desktop.readAt, (std::vector<Dur>{0ms, 500ms, 1000ms, 1500ms}));
  }
  {
    SCOPED_TRACE("a slow dismissal skips the ticks it overran, then the phase is kept");
    SkippingClock clock(t0);
    std::stop_source stop;
    TimedDesktop desktop(clock, stop);
    desktop.names = {"Screen-saver", "Screen-saver", "Screen-saver"};
    desktop.dismissTakes = 1200ms;
    desktop.stopAfter = 4;
    DesktopWatch watch("winsta0\\default", [] { return true; }, desktop, dir.path());
    EXPECT_EQ(runDesktopWatch(watch, clock, stop.get_token()), Step::watch);
    EXPECT_EQ(desktop.readAt, (std::vector<Dur>{0ms, 1700ms, 2200ms, 2700ms}));
  }
  {
    SCOPED_TRACE("standing down ends the run");
    SkippingClock clock(t0);
    std::stop_source stop;
    TimedDesktop desktop(clock, stop);
    desktop.names = {"Default", "Default", "Winlogon"};
    desktop.stopAfter = 100;
    DesktopWatch watch("winsta0\\default", nullptr, desktop, dir.path());
    EXPECT_EQ(runDesktopWatch(watch, clock, stop.get_token()), Step::standDown);
    EXPECT_EQ(desktop.readAt.size(), 3u);
    EXPECT_EQ(readDesktopState(dir.path()), "Winlogon");
  }
  {
    SCOPED_TRACE("a stop before the first tick: no read at all");
    SkippingClock clock(t0);
    std::stop_source stop;
    stop.request_stop();
    TimedDesktop desktop(clock, stop);
    DesktopWatch watch("winsta0\\default", nullptr, desktop, dir.path());
    EXPECT_EQ(runDesktopWatch(watch, clock, stop.get_token()), Step::watch);
    EXPECT_TRUE(desktop.readAt.empty());
  }
}

// Covers the state file by itself: a missing file, a plain write, surrounding white space,
// removal, and a path that cannot be read.
TEST(DesktopState, WrittenAsGivenReadTrimmedAndCleared) {
  testing::TempDir dir;
  const std::string state = fs::join(dir.path(), "state");
  EXPECT_EQ(readDesktopState(state), "") << "missing counts as empty";
  ASSERT_TRUE(writeDesktopState(state, "Winlogon"));
  EXPECT_EQ(*fs::readFile(desktopStateFile(state)), "Winlogon");
  // Blanks, tabs and line ends around the name are put there by hand, since the writer adds none.
  ASSERT_TRUE(fs::writeFile(desktopStateFile(state), " \tWinlogon\r\n"));
  EXPECT_EQ(readDesktopState(state), "Winlogon");
  clearDesktopState(state);
  EXPECT_FALSE(fs::exists(desktopStateFile(state)));
  clearDesktopState(state);  // nothing there: no harm
  // A folder in the file's place exists but cannot be read as a file.
  ASSERT_TRUE(fs::makeDirs(desktopStateFile(state)));
  EXPECT_EQ(readDesktopState(state), "") << "unreadable counts as empty";
}

}  // namespace
}  // namespace qva
