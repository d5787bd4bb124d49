#include "service/exitstart.h"

#include <gtest/gtest.h>


#include "base/fs.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"
#include "desktop/fakemessageboxes.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

TEST(StartMessage, OkBoxWithItsIconForAMinute) {
  testing::FakeMessageBoxes boxes;
  startMessage(boxes, startAlreadyRunningText, boxIconInformation);
  startMessage(boxes, startDidNotStartText, boxIconWarning);
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].style, 0x50040u);
  EXPECT_EQ(boxes.shown[1].style, 0x50030u);
  EXPECT_EQ(boxes.shown[0].timeout, 60s);
  EXPECT_EQ(boxes.shown[0].text, "Quelmar Veraduz Azirer is already running.");
}

// The system as `--start` sees it: the marker goes when the service has seen the signal and
// `goneAfterSleeps` more sleeps have passed.
class FakeStartSystem : public StartSystem {
 public:
  bool serviceRunning() override { return running; }
  bool hostExited() override {
    ++markerChecks;
    // Without a signal the marker stays for good. With goneAfterSleeps 0 it is gone at the first
    // check after the signal, so no sleep is needed.
    return marker && !(signalled && sleeps >= goneAfterSleeps);
  }
  Result<void> signalStartEvent() override {
    // Counts the attempt even when it fails, so a case can tell a failed signal from none at all.
    ++signals;
    if (!eventOpens) return fail(Error::system("The system cannot find the file specified.", 2));
    signalled = true;
    return {};
  }
  void sleep(std::chrono::milliseconds d) override {
    EXPECT_EQ(d, 200ms);
    ++sleeps;
  }
  void message(std::string_view text, std::uint32_t icon) override {
    messages.emplace_back(std::string(text), icon);
  }

  bool running = true;
  bool marker = true;
  bool eventOpens = true;
  int goneAfterSleeps = 0;
  bool signalled = false;
  int signals = 0;
  int sleeps = 0;
  int markerChecks = 0;
  std::vector<std::pair<std::string, std::uint32_t>> messages;
};

TEST(RunStart, EachSituationGetsItsTextAndIcon) {
  // The system's text brings its own full stop, hence one on either side of the bracket.
  const std::string couldNot =
      "Quelmar Veraduz Azirer could not be started (The system cannot find the file specified.).\n\nRestart the "
      "computer to turn it back on.";
  struct Case {
    const char* name;
    bool running, marker, eventOpens;
    int goneAfterSleeps;
    std::string_view text;
    std::uint32_t icon;
    int signals, sleeps;
  };
  // The last two cases mark the edge: gone after 50 sleeps is still caught by the check after the
  // loop, gone after 51 is too late, since 50 sleeps are all there are.
  const std::vector<Case> cases = {
      {"service stopped, no marker", false, false, true, 0, startNotRunningText, 0x30, 0, 0},
      {"service stopped, marker", false, true, true, 0, startNotRunningText, 0x30, 0, 0},
      {"service stopped, marker, no event", false, true, false, 0, startNotRunningText, 0x30, 0, 0},
      {"running, no marker", true, false, true, 0, startAlreadyRunningText, 0x40, 0, 0},
      {"running, no marker, no event", true, false, false, 0, startAlreadyRunningText, 0x40, 0, 0},
      {"exited, no event", true, true, false, 0, couldNot, 0x30, 1, 0},
      {"exited, marker gone at once", true, true, true, 0, startRunningAgainText, 0x40, 1, 0},
      {"exited, marker gone after one poll", true, true, true, 1, startRunningAgainText, 0x40, 1, 1},
      {"exited, marker gone after the 50th poll", true, true, true, 50, startRunningAgainText, 0x40, 1, 50},
      {"exited, marker stays", true, true, true, 51, startDidNotStartText, 0x30, 1, 50},
  };
  for (const auto& c : cases) {
    FakeStartSystem sys;
    sys.running = c.running;
    sys.marker = c.marker;
    sys.eventOpens = c.eventOpens;
    sys.goneAfterSleeps = c.goneAfterSleeps;
    runStartWith(sys);
    ASSERT_EQ(sys.messages.size(), 1u) << c.name;
    EXPECT_EQ(sys.messages[0].first, c.text) << c.name;
    EXPECT_EQ(sys.messages[0].second, c.icon) << c.name;
    EXPECT_EQ(sys.signals, c.signals) << c.name << ": whether the event was touched";
    EXPECT_EQ(sys.sleeps, c.sleeps) << c.name;
  }
}

// Both ends over one state folder: `--start` signals a counted event, and each of its sleeps is a tick
// of the service, which honours the signal.
class ServiceAndStart : public StartSystem {
 public:
  explicit ServiceAndStart(std::string state) : state_(std::move(state)) {}
  bool serviceRunning() override { return true; }
  // The qva:: is needed: inside the class the plain name finds this method, which takes no
  // argument.
  bool hostExited() override { return qva::hostExited(state_); }
  Result<void> signalStartEvent() override {
    ++signals;
    pending = true;  // auto-reset: one signal, however often it is set
    return {};
  }
  void sleep(std::chrono::milliseconds) override {
    // exchange() reads the flag and clears it, so the next tick sees no signal.
    honourStartRequest([this] { return std::exchange(pending, false); }, state_);
  }
  void message(std::string_view text, std::uint32_t) override { messages.emplace_back(text); }

  bool pending = false;
  int signals = 0;
  std::vector<std::string> messages;

 private:
  std::string state_;
};

TEST(RunStart, TwiceQuicklyTheSecondFindsItRunning) {
  testing::TempDir tmp;
  auto logs = std::make_shared<testing::LogCapture>();
  log::setPrefix(std::string(log::programPrefix));
  log::setDestinations({logs});
  const std::string state = fs::join(tmp.path(), "state");
  ASSERT_TRUE(markExited(state));
  ServiceAndStart sys(state);
  runStartWith(sys);
  // The first run signalled, slept once and saw the marker go, so this one finds no marker and
  // stops before the event.
  runStartWith(sys);
  log::setDestinations({});
  EXPECT_EQ(sys.messages, (std::vector<std::string>{std::string(startRunningAgainText),
                                                    std::string(startAlreadyRunningText)}));
  EXPECT_EQ(sys.signals, 1) << "the second run leaves the event alone";
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{"service: asked to start from the Start menu"}));
}

TEST(HonourStartRequest, ASignalIsConsumedAndUndoesOnlyAnExistingMarker) {
  struct Case {
    bool signalled, marker, deleted;
  };
  // All four combinations; only a signal together with a marker deletes.
  for (auto c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    testing::TempDir tmp;
    auto logs = std::make_shared<testing::LogCapture>();
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
    if (c.marker) {
      ASSERT_TRUE(markExited(tmp.path()));
    }
    int waits = 0;
    const bool deleted = honourStartRequest(
        [&] {
          ++waits;
          return c.signalled;
        },
        tmp.path());
    log::setDestinations({});
    EXPECT_EQ(deleted, c.deleted);
    // Holds with no marker too: a signal left unread would undo a later exit.
    EXPECT_EQ(waits, 1) << "the signal is read every tick";
    EXPECT_EQ(hostExited(tmp.path()), c.marker && !c.deleted);
    EXPECT_EQ(logs->lines().size(), c.deleted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qva
