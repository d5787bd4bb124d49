#include "tray/trayicon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"
#include "tray/tray.h"
#include "base/stopwait.h"

namespace qva {
namespace {

std::string toUTF8(const std::u16string& s) { return fromUTF16(s); }

// Each call the tray makes on the shell, as one line.
class FakeShell : public TrayWindow {
 public:
  // Without a sink the lines land in this object's own calls. A given sink must outlive the shell,
  // which lets a test read the lines after the window has been destroyed.
  explicit FakeShell(std::vector<std::string>* sink = nullptr) : sink_(sink ? sink : &calls) {}
  // Takes no lock itself. showBalloon() holds mu around it because balloons may come from other
  // threads, while the remaining shell calls belong to the main thread.
  void record(std::string line) { sink_->push_back(std::move(line)); }

  Result<void> addIcon() override {
    record("add");
    if (clock) addedAt.push_back(clock->now());
    if (addFails) return fail(Error::system("no notification area", 1008));
    return {};
  }
  void deleteIcon() override { record("delete"); }
  void showBalloon(const std::u16string& title, const std::u16string& body) override {
    std::lock_guard lock(mu);
    record("balloon " + toUTF8(title) + "|" + toUTF8(body));
  }
  void showMenu(const std::vector<MenuItem>& items) override {
    std::string line = "menu";
    for (auto& item : items) line += item.id ? " [" + item.text + "]" : " --";
    record(line);
  }
  void postQuit() override { record("quit"); }
  void startReAddTimer(std::chrono::milliseconds after) override {
    record("timer " + std::to_string(after.count()) + "ms");
    if (clock) timerDue = clock->now() + after;
  }
  void stopReAddTimer() override {
    record("timer off");
    timerDue.reset();
  }
  void postStop() override {
    std::lock_guard lock(mu);
    stopPosted = true;
  }
  std::optional<std::uint32_t> registerTaskbarCreated() override { return taskbarCreated; }
  void runMessageLoop() override {
    record("loop");
    if (duringLoop) duringLoop();
  }

  std::mutex mu;
  std::vector<std::string> calls;
  bool addFails = false;
  bool stopPosted = false;
  std::optional<std::uint32_t> taskbarCreated = 0xC0DE;
  std::function<void()> duringLoop;
  // With a clock: when each add happened, and when the armed timer is due.
  Clock* clock = nullptr;
  std::vector<Clock::time_point> addedAt;
  std::optional<Clock::time_point> timerDue;

 private:
  std::vector<std::string>* sink_;
};

constexpr std::uint32_t taskbarCreated = 0xC0DE;

struct Fixture {
  explicit Fixture(bool connected = true) : connected(connected) {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
    core = std::make_shared<TrayCore>(TrayDeps{
        .connected = [this] { return this->connected; },
        .gateway = "gw.example:8443",
        .confirmExit =
            [this] {
              shell.calls.push_back("confirm");
              return answer;
            },
        .markExited =
            [this]() -> Result<void> {
              shell.calls.push_back("mark");
              if (markFails) return fail("write state/exited: disk full");
              return {};
            },
        .openLogFolder = [this] { shell.calls.push_back("open logs"); },
        .clock = &clock,
    });
    shell.clock = &clock;
    core->attach(shell);
    core->setTaskbarCreated(taskbarCreated);
  }
  ~Fixture() { log::setDestinations({}); }

  bool connected;
  bool answer = false;
  bool markFails = false;
  testing::FakeClock clock;
  FakeShell shell;
  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
  // Declared last so that it is destroyed first, while the shell it points to and the fields its
  // callbacks read still exist.
  std::shared_ptr<TrayCore> core;
};

TEST(TrayWindowProcedure, EachMessageLeadsToItsAction) {
  const std::string connectedBalloon = "balloon Quelmar Veraduz Azirer|Connected to gw.example:8443";
  const std::string menu =
      "menu [Connected to gw.example:8443] -- [Open log folder] -- [Exit Quelmar Veraduz Azirer]";
  struct Case {
    const char* name;
    std::uint32_t msg;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    // What confirmExit replies. It is true in rows that must not exit, so a message wrongly taken
    // for an exit would show up as extra calls.
    bool answer;
    // An engaged 0 means the tray answered the message; nullopt means it belongs to the default
    // procedure. An unknown command such as 0xA004 counts as answered, though it causes no call.
    std::optional<std::intptr_t> result;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"status item", msgCommand, cmdStatus, 0, false, 0, {connectedBalloon}},
      {"status item, high word set by a menu", msgCommand, 0x0000'A001, 0, false, 0, {connectedBalloon}},
      {"open log folder", msgCommand, cmdOpenLogFolder, 0, false, 0, {"open logs"}},
      {"exit answered no", msgCommand, cmdExit, 0, false, 0, {"confirm"}},
      {"exit answered yes", msgCommand, cmdExit, 0, true, 0, {"confirm", "mark", "delete", "quit"}},
      {"unknown command", msgCommand, 0xA004, 0, true, 0, {}},
      {"double click", trayCallbackMessage, 0, msgLeftDoubleClick, false, 0, {connectedBalloon}},
      {"right button up", trayCallbackMessage, 0, msgRightButtonUp, false, 0, {menu}},
      {"other mouse message", trayCallbackMessage, 0, 0x0201, true, 0, {}},
      {"explorer restarted", taskbarCreated, 0, 0, false, 0, {"add"}},
      {"stop message", trayStopMessage, 0, 0, false, 0, {"delete", "quit"}},
      {"destroy", msgDestroy, 0, 0, false, 0, {"delete", "quit"}},
      {"anything else goes to the default procedure", 0x0010, 0, 0, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so the calls start empty and an exit or removal in one row can't
    // affect the next.
    Fixture f;
    f.answer = c.answer;
    EXPECT_EQ(f.core->handle(c.msg, c.wParam, c.lParam), c.result) << c.name;
    EXPECT_EQ(f.shell.calls, c.calls) << c.name;
  }
}

TEST(TrayWindowProcedure, StatusLineFollowsTheConnection) {
  Fixture f(false);
  f.core->handle(trayCallbackMessage, 0, msgLeftDoubleClick);
  // Flipped between two messages to the same core: the second balloon must show the new state, so
  // the status text can't be kept from the first.
  f.connected = true;
  f.core->handle(msgCommand, cmdStatus, 0);
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{
                               "balloon Quelmar Veraduz Azirer|Not connected \u2014 retrying\u2026",
                               "balloon Quelmar Veraduz Azirer|Connected to gw.example:8443",
                           }));
  f.connected = false;
  EXPECT_EQ(f.core->menu().front(), (MenuItem{cmdStatus, "Not connected \u2014 retrying\u2026"}));
}

TEST(TrayWindowProcedure, ExitLogsWhetherTheMarkerWasWritten) {
  {
    // The scopes keep the fixtures apart: the first one's destructor empties the log destinations
    // before the second installs its own capture.
    Fixture f;
    f.answer = true;
    f.core->handle(msgCommand, cmdExit, 0);
    EXPECT_EQ(f.logs->lines(), (std::vector<std::string>{"tray: exited by the person at this computer; off until "
                                                          "started from the Start menu or a restart"}));
  }
  {
    Fixture f;
    f.answer = true;
    f.markFails = true;
    f.core->handle(msgCommand, cmdExit, 0);
    EXPECT_EQ(f.logs->lines(), (std::vector<std::string>{"tray: exit: could not tell the service (write "
                                                          "state/exited: disk full); it will start the host again"}));
    // The agent exits all the same.
    EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"confirm", "mark", "delete", "quit"}));
  }
}

TEST(TrayWindowProcedure, TaskbarCreatedIsNoMessageUntilRegistered) {
  FakeShell shell;
  // Built without the fixture so that no TaskbarCreated number is set. The callbacks left out are
  // empty functions, which would throw if called; the messages sent here don't reach them.
  TrayCore core(TrayDeps{.connected = [] { return false; }});
  EXPECT_EQ(core.handle(0x0010, 0, 0), std::nullopt) << "not attached: the default procedure";
  core.attach(shell);
  // Message 0 is the telling case: were the unset number held as a plain 0, this would be taken
  // for TaskbarCreated and add an icon.
  EXPECT_EQ(core.handle(0, 0, 0), std::nullopt);
  EXPECT_TRUE(shell.calls.empty());
}

TEST(TrayWindowProcedure, IconAddedOrNotIsLogged) {
  Fixture f;
  f.core->addIcon();
  f.shell.addFails = true;
  f.clock.advance(reAddInterval);
  f.core->handle(taskbarCreated, 0, 0);
  EXPECT_EQ(f.logs->lines(), (std::vector<std::string>{
                                 "tray: icon added",
                                 "tray: Shell_NotifyIcon(NIM_ADD) failed (err 1008) \u2014 no icon in the "
                                 "notification area",
                             }));
}

// A program of the desktop's user sends "TaskbarCreated" once a millisecond for three seconds; the
// window's timer message is delivered when it is due, as the message loop would.
TEST(TrayExplorerRestart, AFloodAddsAtMostOnceASecondAndLogsNothingMore) {
  using std::chrono::milliseconds;
  Fixture f;
  f.core->addIcon();
  const Clock::time_point start = f.clock.now();
  for (int i = 1; i <= 3000; ++i) {
    f.clock.advance(milliseconds(1));
    if (f.shell.timerDue && f.clock.now() >= *f.shell.timerDue) {
      EXPECT_EQ(f.core->handle(msgTimer, reAddTimerId, 0), 0);
    }
    EXPECT_EQ(f.core->handle(taskbarCreated, 0, 0), 0);
  }
  // The last message, at 3 s, is still answered, within the interval.
  f.clock.advance(reAddInterval);
  if (f.shell.timerDue) f.core->handle(msgTimer, reAddTimerId, 0);

  ASSERT_GE(f.shell.addedAt.size(), 2u);
  Clock::time_point::duration closest = Clock::time_point::duration::max();
  for (std::size_t i = 1; i < f.shell.addedAt.size(); ++i) {
    closest = std::min(closest, f.shell.addedAt[i] - f.shell.addedAt[i - 1]);
  }
  EXPECT_GE(closest, reAddInterval) << "the closest two adds";
  // At 0, 1, 2 and 3 s, and at 4 s for the message that came just after the add at 3 s.
  EXPECT_EQ(f.shell.addedAt.size(), 5u);
  EXPECT_GT(f.shell.addedAt.back() - start, milliseconds(3000)) << "the last message led to an add after it";
  EXPECT_EQ(f.logs->lines(), (std::vector<std::string>{"tray: icon added"}));
}

TEST(TrayExplorerRestart, ASecondMessageWithinTheIntervalWaitsForTheTimer) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> steps;
    std::vector<std::string> calls;  // after the first add
  };
  const std::vector<Case> cases = {
      {"after the interval: at once",
       [](Fixture& f) {
         f.clock.advance(reAddInterval);
         f.core->handle(taskbarCreated, 0, 0);
       },
       {"add"}},
      {"within it: one timer for the rest of the interval, however many arrive",
       [](Fixture& f) {
         f.clock.advance(milliseconds(400));
         f.core->handle(taskbarCreated, 0, 0);
         f.clock.advance(milliseconds(100));
         f.core->handle(taskbarCreated, 0, 0);
       },
       {"timer 600ms"}},
      {"the timer adds once and stops",
       [](Fixture& f) {
         f.clock.advance(milliseconds(400));
         f.core->handle(taskbarCreated, 0, 0);
         f.clock.advance(milliseconds(600));
         f.core->handle(msgTimer, reAddTimerId, 0);
         f.core->handle(msgTimer, reAddTimerId, 0);
       },
       {"timer 600ms", "timer off", "add"}},
      {"a message after the interval while the timer is late adds, and the late timer does nothing",
       [](Fixture& f) {
         f.clock.advance(milliseconds(400));
         f.core->handle(taskbarCreated, 0, 0);
         f.clock.advance(milliseconds(700));
         f.core->handle(taskbarCreated, 0, 0);
         f.core->handle(msgTimer, reAddTimerId, 0);
       },
       {"timer 600ms", "timer off", "add"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.core->addIcon();
    f.shell.calls.clear();
    c.steps(f);
    EXPECT_EQ(f.shell.calls, c.calls) << c.name;
  }
  Fixture f;
  EXPECT_EQ(f.core->handle(msgTimer, reAddTimerId + 1, 0), std::nullopt) << "another timer: the default procedure";
}

TEST(TrayExplorerRestart, ReAddsLogWhereARunOfFailuresStartsAndEnds) {
  const std::string added = "tray: icon added";
  const std::string failed =
      "tray: Shell_NotifyIcon(NIM_ADD) failed (err 1008) \u2014 no icon in the notification area";
  struct Case {
    const char* name;
    std::vector<bool> fails;  // the first add, then one re-add a second
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"all succeed", {false, false, false}, {added}},
      {"a run of failures between successes", {false, true, true, true, false, true}, {added, failed, added, failed}},
      {"the first fails, a re-add brings it", {true, true, false, false}, {failed, added}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
      f.shell.addFails = c.fails[i];
      if (i == 0) {
        f.core->addIcon();
      } else {
        f.clock.advance(reAddInterval);
        f.core->handle(taskbarCreated, 0, 0);
      }
    }
    EXPECT_EQ(f.shell.addedAt.size(), c.fails.size()) << c.name;
    EXPECT_EQ(f.logs->lines(), c.lines) << c.name;
  }
}

TEST(TrayBalloon, TextsAreCutToTheirFieldsAndAfterDetachGoNowhere) {
  Fixture f;
  // Each field keeps one unit for its NUL: 70 title characters in 64 units leave 63, and 300 body
  // characters in 256 units leave 255.
  f.core->balloon(std::string(70, 't'), std::string(300, 'b'));
  // The explicit length keeps the NUL inside the string. A body holding one is replaced by an
  // empty text, and the balloon is still shown with its title.
  f.core->balloon("File received", std::string("a\0b", 3));
  f.core->detach();
  f.core->balloon("late", "notice");
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{
                               "balloon " + std::string(63, 't') + "|" + std::string(255, 'b'),
                               "balloon File received|",
                           }));
}

TEST(TrayBalloon, NoticesFromOtherThreadsReachTheShellThroughTheHook) {
  Fixture f;
  EXPECT_FALSE(notifyDesktop("File received", "a.txt")) << "no hook yet";
  setDesktopNotifier(f.core);
  {
    // The threads join when this vector goes out of scope, so all four notices have been delivered
    // before the hook is cleared.
    std::vector<std::jthread> senders;
    for (int i = 0; i < 4; ++i) senders.emplace_back([i] { notifyDesktop("File received", std::to_string(i)); });
  }
  setDesktopNotifier(nullptr);
  EXPECT_FALSE(notifyDesktop("File received", "late"));
  std::lock_guard lock(f.shell.mu);
  // Compares the count alone, since the order in which the four threads get through is not fixed.
  EXPECT_EQ(f.shell.calls.size(), 4u);
}

TEST(Utf16, RoundTripsAndLoneSurrogates) {
  // Holds characters of one, two, three and four UTF-8 bytes; the last kind takes a surrogate
  // pair, so the text is six UTF-16 units long.
  const std::string text = "a\u00e9\u2014\U0001F600z";
  EXPECT_EQ(fromUTF16(toUTF16(text)), text);
  // A high half followed by an ordinary character: the half becomes U+FFFD and the y after it must
  // survive. The next check covers a low half on its own.
  EXPECT_EQ(fromUTF16(u"x\xD800y"), "x\uFFFDy");
  EXPECT_EQ(fromUTF16(std::u16string(1, u'\xDC00')), "\uFFFD");
}

TEST(Utf16Into, FitsCutsAndRefuses) {
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600, two units
  struct Case {
    const char* name;
    std::string text;
    std::size_t units;
    std::optional<std::u16string> want;
  };
  // The limit is units - 1. For a 64-unit title, 62 x's and a pair make 64 units; cutting at 63
  // would split the pair, so 62 remain. With 61 x's the pair ends exactly at 63 and stays, and the
  // y after it is dropped.
  const std::vector<Case> cases = {
      {"fits", "Quelmar Veraduz Azirer", tipUnits, u"Quelmar Veraduz Azirer"},
      {"empty", "", balloonTitleUnits, u""},
      {"exactly full", std::string(63, 'x'), balloonTitleUnits, std::u16string(63, u'x')},
      {"title cut at 63", std::string(64, 'x'), balloonTitleUnits, std::u16string(63, u'x')},
      {"tip cut at 127", std::string(500, 'x'), tipUnits, std::u16string(127, u'x')},
      {"body cut at 255", std::string(256, 'x'), balloonBodyUnits, std::u16string(255, u'x')},
      {"non-ASCII counted in units, not bytes", std::string(100, 'x') + "\u00e9\u00e9", tipUnits,
       std::u16string(100, u'x') + u"\u00e9\u00e9"},
      {"a pair across the cut is left out whole", std::string(62, 'x') + pair, balloonTitleUnits,
       std::u16string(62, u'x')},
      {"a pair that ends at the cut stays", std::string(61, 'x') + pair + "y", balloonTitleUnits,
       std::u16string(61, u'x') + u"\U0001F600"},
      {"a NUL is never written", std::string("ab\0cd", 5), tipUnits, std::nullopt},
      {"ill-formed UTF-8 becomes U+FFFD", "a\xFF", tipUnits, u"a\uFFFD"},
      {"three-byte forms", "\u2014\u2026", tipUnits, u"\u2014\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Fit(c.text, c.units), c.want) << c.name;
    // Filled with a visible mark so that a refused text can be shown to have left the buffer
    // alone, and so that a missing terminator isn't hidden by zeros already there.
    std::vector<char16_t> buffer(c.units, u'#');
    const bool wrote = utf16Into(buffer.data(), buffer.size(), c.text);
    EXPECT_EQ(wrote, c.want.has_value()) << c.name;
    if (c.want) {
      // Reads up to the first NUL, so this checks the terminator's place as well as the text.
      EXPECT_EQ(std::u16string(buffer.data()), *c.want) << c.name;
    } else {
      EXPECT_EQ(buffer, std::vector<char16_t>(c.units, u'#')) << c.name << ": the buffer is untouched";
    }
  }
}

// The run's order over a fake platform.
class FakePlatform : public TrayPlatform {
 public:
  Result<void> registerWindowClass() override {
    if (registerFails) return fail(Error::system("class exists", 1410));
    return {};
  }
  Result<std::unique_ptr<TrayWindow>> createWindow(TrayCore& core) override {
    if (createFails) return fail(Error::system("no desktop", 1400));
    // The window writes into the platform's vector because runTray() owns the window, and it is
    // gone by the time the test compares the calls.
    auto w = std::make_unique<FakeShell>(&calls);
    w->duringLoop = [this, &core] {
      // The result tells whether a notifier was installed while the loop ran; the notice itself
      // also appears as a balloon line.
      hookSetDuringLoop = notifyDesktop("File received", "x.txt");
      if (duringLoop) duringLoop(core);
    };
    return w;
  }
  bool waitForStopRequest(std::stop_token stop) override {
    ++waits;
    if (stopArrives) return true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never becomes true, so the wait ends through the stop token, and false then
    // means that no stop request came.
    qva::wait(cv, lock, stop, [] { return false; });
    return false;
  }

  bool registerFails = false;
  bool createFails = false;
  bool stopArrives = false;
  bool hookSetDuringLoop = false;
  // Atomic because the wait may run on a different thread from the one that reads the count.
  std::atomic<int> waits{0};
  std::vector<std::string> calls;  // the window's, kept after it is gone
  std::function<void(TrayCore&)> duringLoop;
};

TEST(RunTray, AddsTheIconSetsTheHookRunsTheLoopAndCleansUp) {
  auto logs = std::make_shared<testing::LogCapture>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({logs});
  FakePlatform platform;
  platform.registerFails = true;
  testing::FakeClock clock;
  // Explorer starts again a while after the icon was added.
  platform.duringLoop = [&clock](TrayCore& core) {
    clock.advance(std::chrono::seconds(5));
    core.handle(taskbarCreated, 0, 0);
  };
  runTray(platform, TrayDeps{.connected = [] { return true; }, .clock = &clock});
  log::setDestinations({});
  EXPECT_TRUE(platform.hookSetDuringLoop);
  EXPECT_FALSE(notifyDesktop("File received", "after")) << "the hook is cleared";
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"add", "loop", "balloon File received|x.txt", "add", "delete"}));
  // The re-add that succeeds after a success is not logged again.
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{
                               "tray: RegisterClassEx failed (err 1410) \u2014 running without a tray icon",
                               "tray: icon added",
                           }));
}

TEST(RunTray, WithoutAWindowTheThreadWaitsForTheStopSignal) {
  auto logs = std::make_shared<testing::LogCapture>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({logs});
  FakePlatform platform;
  platform.createFails = true;
  // Without this the fake would block until its token is stopped, and nothing in this test does
  // that.
  platform.stopArrives = true;
  // Empty callbacks are enough here: with no window, no message arrives to call them.
  runTray(platform, TrayDeps{});
  log::setDestinations({});
  EXPECT_EQ(platform.waits, 1);
  EXPECT_EQ(logs->lines(),
            (std::vector<std::string>{"tray: CreateWindowEx failed (err 1400) \u2014 running without a tray icon"}));
}

class FakeLauncher : public ConsoleUserLauncher {
 public:
  Result<void> start(const std::string& program, const std::vector<std::string>& args) override {
    // Noted before the failure is returned, so an attempt with nobody signed in is still counted.
    started.emplace_back(program, args);
    if (nobody) return fail(errNobodySignedIn());
    return {};
  }
  bool nobody = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
};

TEST(OpenLogFolder, ExplorerOnTheFolderAsTheConsoleUserElseALogLine) {
  auto logs = std::make_shared<testing::LogCapture>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({logs});
  FakeLauncher launcher;
  openLogFolder(launcher, "C:\\Windows\\explorer.exe", "C:\\Program Files\\Q V A\\logs");
  launcher.nobody = true;
  openLogFolder(launcher, "C:\\Windows\\explorer.exe", "C:\\Program Files\\Q V A\\logs");
  log::setDestinations({});
  const std::pair<std::string, std::vector<std::string>> want{"C:\\Windows\\explorer.exe",
                                                              {"C:\\Program Files\\Q V A\\logs"}};
  // The folder's path has spaces yet must arrive as a single unquoted argument. Both attempts are
  // listed, while the log holds one line, from the failed second attempt; a successful start logs
  // nothing.
  EXPECT_EQ(launcher.started, (std::vector{want, want})) << "one argument, the folder";
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{"tray: open log folder: nobody is signed in at the office computer"}));
}

}  // namespace
}  // namespace qva
