#include "service/controlloop.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/logger.h"
#include "service/exitstart.h"
#include "service/testfakes.h"
#include "testing/logcapture.h"
#include "testing/skippingclock.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

struct Beat {
  std::optional<bool> tunnel;
  bool desktopSession;
  bool exited;
  Clock::time_point at;
};

class FakeStartSignal final : public StartSignal {
 public:
  explicit FakeStartSignal(int* closed) : closed_(closed) {}
  ~FakeStartSignal() override { ++*closed_; }
  bool signalled = false;
  int consumed = 0;
  // Clears the flag as it reports it, the way an auto-reset event does, so a signal counts once.
  bool startRequested() override {
    if (!signalled) return false;
    signalled = false;
    ++consumed;
    return true;
  }

 private:
  int* closed_;
};

class ControlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
    // Each sleep first runs the test's script (which may queue a request, end an agent or leave a
    // marker); a request queued wakes the loop at once, else the clock jumps to the deadline. Runs
    // are short and the same every time.
    clock.onSleep = [this](Clock::time_point) {
      if (clock.sleeps() > 10'000) {
        ADD_FAILURE() << "the loop did not end";
        stop();
        return;
      }
      if (script) script(clock.sleeps() - base);
    };
  }
  void TearDown() override { log::setDestinations({}); }

  ServiceParts parts() {
    return ServiceParts{
        .supervisor = sup,
        .clock = clock,
        .stateDir = state,
        .practiceId = "pr-1",
        .gateway = "localhost:8443",
        .report = [this](const ServiceStatus& s) { reports.push_back(s); },
        .heartbeat =
            [this](std::optional<bool> tunnel, bool desktopSession, bool exited) -> Result<void> {
          beats.push_back({tunnel, desktopSession, exited, clock.now()});
          if (heartbeatFails) return fail("Post \"https://localhost:8443/agent/heartbeat\": timeout");
          return {};
        },
        .serveSasRequest = [this] { ++sasChecks; },
        .newStartEvent = [this]() -> std::unique_ptr<StartSignal> {
          auto e = std::make_unique<FakeStartSignal>(&eventsClosed);
          // The loop owns the signal and this is a plain pointer to it, so scripts may use it
          // while run() is going, and nothing may after run() has returned.
          event = e.get();
          return e;
        },
    };
  }

  std::uint32_t run() {
    base = clock.sleeps();
    auto p = parts();
    return executeService(p, queue);
  }

  void stop() { queue.push({controlStop, 0, {}}); }

  std::vector<std::string> serviceLines() { return logs->linesWith("service: "); }

  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
  testing::TempDir tmp;
  std::string state = fs::join(tmp.path(), "state");
  testing::SkippingClock clock;
  std::function<void(int sleep)> script;
  int base = 0;  // the script counts sleeps from here
  testing::FakeConsole console;
  testing::FakeLauncher launcher{clock};
  Supervisor sup{{console, launcher, clock, state, "cfg"}};
  ControlQueue queue;
  std::vector<ServiceStatus> reports;
  std::vector<Beat> beats;
  bool heartbeatFails = false;
  int sasChecks = 0;
  FakeStartSignal* event = nullptr;
  int eventsClosed = 0;
};

TEST_F(ControlLoopTest, StartsInOrderRunsAndStopsTheAgentOnStop) {
  ASSERT_TRUE(markExited(state));
  script = [&](int sleep) {
    if (sleep == 1) {
      // Everything up to running has happened before the first wait.
      EXPECT_EQ(reports.size(), 2u);
      EXPECT_EQ(beats.size(), 1u);
      EXPECT_EQ(launcher.successful(), 1);
      EXPECT_FALSE(hostExited(state)) << "the leftover marker is gone before the first launch";
    }
    if (sleep == 3) stop();
  };
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(reports, (std::vector<ServiceStatus>{{ServiceState::startPending, 0},
                                                 {ServiceState::running, 0x85},
                                                 {ServiceState::stopPending, 0}}));
  EXPECT_EQ(serviceLines(), (std::vector<std::string>{
                                "service: was exited from the tray; starting again with the service",
                                "service: agent started (pid 100, session 1, prelogon=false)",
                                "service: running for practice \"pr-1\" via localhost:8443",
                                "service: stopping",
                            }));
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].tunnel, std::nullopt) << "the agent reports its own connection";
  EXPECT_TRUE(beats[0].desktopSession);
  EXPECT_FALSE(beats[0].exited);
  EXPECT_EQ(launcher.last()->terminations, 1);
  EXPECT_EQ(launcher.last()->handlesClosed, 1);
  EXPECT_EQ(eventsClosed, 1) << "the start event is closed on the way out";
  EXPECT_EQ(sasChecks, 2) << "two ticks before the stop";
}

TEST_F(ControlLoopTest, ControlCommands) {
  struct Case {
    std::uint32_t command;
    std::uint32_t eventType;
    bool ends;
    bool reReports;
    bool passAtOnce;
    std::string line;
  };
  const std::vector<Case> cases = {
      {controlStop, 0, true, false, false, ""},
      {controlShutdown, 0, true, false, false, ""},
      {controlInterrogate, 0, false, true, false, ""},
      {controlSessionChange, 5, false, false, true, "service: session change (event 5)"},
      {2 /* pause */, 0, false, false, false, ""},
      {3 /* continue */, 0, false, false, false, ""},
      {0x40 /* param change */, 0, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    reports.clear();
    beats.clear();
    const ServiceStatus carried{ServiceState::running, 0x85, 7};
    std::size_t reportsBefore = 0, beatsBefore = 0, linesBefore = 0;
    Clock::time_point sentAt{};
    script = [&](int sleep) {
      if (sleep == 1) {
        reportsBefore = reports.size();
        beatsBefore = beats.size();
        linesBefore = serviceLines().size();
        sentAt = clock.now();
        queue.push({c.command, c.eventType, carried});
      } else if (sleep == 2) {
        // What the request did, before any tick ran.
        EXPECT_FALSE(c.ends) << "the loop goes on";
        std::vector<ServiceStatus> got(reports.begin() + static_cast<long>(reportsBefore), reports.end());
        EXPECT_EQ(got, c.reReports ? std::vector<ServiceStatus>{carried} : std::vector<ServiceStatus>{});
        EXPECT_EQ(beats.size() - beatsBefore, c.passAtOnce ? 1u : 0u);
        if (c.passAtOnce) {
          EXPECT_EQ(beats.back().at, sentAt) << "without waiting for a timer";
        }
        auto lines = serviceLines();
        std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore), lines.end());
        EXPECT_EQ(added, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        stop();
      }
    };
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(clock.sleeps() - base, c.ends ? 1 : 2);
    EXPECT_EQ(reports.back(), (ServiceStatus{ServiceState::stopPending, 0}));
  }
}

TEST_F(ControlLoopTest, TicksEverySecondAndPassesEveryThirtySeconds) {
  script = [&](int) {
    if (clock.now() >= Clock::time_point{} + 1h + 61s) stop();
  };
  run();
  // A pass at the start, at 30 s and at 60 s; a tick every second between.
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[1].at - beats[0].at, 30s);
  EXPECT_EQ(beats[2].at - beats[0].at, 60s);
  EXPECT_EQ(sasChecks, 61);
}

TEST_F(ControlLoopTest, AnExitBetweenTwoTicksGivesAHeartbeatAtOnceAndAStartRequestUndoesIt) {
  Clock::time_point exitedAt{}, startedAt{};
  script = [&](int sleep) {
    if (sleep == 2) {
      ASSERT_TRUE(markExited(state));  // the tray's Exit
      exitedAt = clock.now() + 1s;     // seen on the next tick
    }
    if (sleep == 4) {
      event->signalled = true;  // --start
      startedAt = clock.now() + 1s;
    }
    if (sleep == 6) stop();
  };
  run();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[1].at, exitedAt);
  EXPECT_FALSE(beats[1].desktopSession);
  EXPECT_TRUE(beats[1].exited);
  EXPECT_EQ(beats[1].tunnel, std::optional<bool>(false));
  EXPECT_EQ(beats[2].at, startedAt);
  EXPECT_TRUE(beats[2].desktopSession);
  EXPECT_FALSE(beats[2].exited);
  EXPECT_EQ(beats[2].tunnel, std::nullopt);
  EXPECT_EQ(launcher.successful(), 2) << "launched again in the tick that took the start request";
  EXPECT_EQ(launcher.launches[0].process->terminations, 1);
  const auto lines = serviceLines();
  EXPECT_NE(std::ranges::find(lines, "service: asked to start from the Start menu"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "service: turned back on -- starting an agent"), lines.end());
}

TEST_F(ControlLoopTest, AStaleStartSignalIsConsumedWithNoEffect) {
  script = [&](int sleep) {
    if (sleep == 1) event->signalled = true;  // while the host is on
    if (sleep == 2) {
      EXPECT_EQ(event->consumed, 1) << "consumed by the tick";
      EXPECT_FALSE(hostExited(state));
    }
    if (sleep == 3) {
      ASSERT_TRUE(markExited(state));
    }
    if (sleep == 6) stop();
  };
  run();
  EXPECT_EQ(eventsClosed, 1);
  EXPECT_EQ(logs->linesWith("asked to start").size(), 0u);
  EXPECT_TRUE(hostExited(state)) << "the old signal does not undo the later exit";
  EXPECT_TRUE(sup.isExited());
}

TEST_F(ControlLoopTest, WithoutAStartEventTheServiceRunsOn) {
  script = [&](int sleep) {
    if (sleep == 3) stop();
  };
  auto p = parts();
  p.newStartEvent = [] { return std::unique_ptr<StartSignal>(); };
  executeService(p, queue);
  EXPECT_EQ(launcher.successful(), 1);
  EXPECT_EQ(reports.back(), (ServiceStatus{ServiceState::stopPending, 0}));
}

TEST_F(ControlLoopTest, AFailedHeartbeatIsLoggedEveryTimeAndTheLoopGoesOn) {
  heartbeatFails = true;
  console.session.reset();  // no console: tunnel reported offline
  script = [&](int) {
    if (clock.now() >= Clock::time_point{} + 1h + 30s) stop();
  };
  run();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_FALSE(beats[0].desktopSession);
  EXPECT_EQ(beats[0].tunnel, std::optional<bool>(false));
  EXPECT_EQ(logs->linesWith("service: heartbeat: Post \"https://localhost:8443/agent/heartbeat\": timeout").size(), 2u);
  EXPECT_EQ(launcher.successful(), 0);
}

// The real handler pushes from another thread while the loop waits on the steady clock: the wait ends
// at once, not at the next tick.
TEST(ControlQueue, APushWakesAWaiterAtOnce) {
  // Declared before the thread: the jthread is joined first on the way out, so the queue outlives
  // the push.
  ControlQueue queue;
  std::jthread pusher([&] {
    std::this_thread::sleep_for(50ms);
    queue.push({controlStop, 0, {}});
  });
  const auto began = std::chrono::steady_clock::now();
  queue.waitUntil(steadyClock(), steadyClock().now() + 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  auto got = queue.take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command, controlStop);
  EXPECT_FALSE(queue.take());
  // No one waits yet, so this stops the old source. The next wait has to notice the queued request
  // itself; with a fresh source and no such check it would sleep the full 60 s.
  queue.push({controlInterrogate, 0, {}});
  queue.waitUntil(steadyClock(), steadyClock().now() + 60s);  // one waiting: returns at once
  EXPECT_EQ(queue.take()->command, controlInterrogate);
}

}  // namespace
}  // namespace qva
