#include "service/supervisor.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/logger.h"
#include "desktop/exitmarker.h"
#include "desktop/statefiles.h"
#include "service/testfakes.h"
#include "testing/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// The wait is 1 << (quick - 3) seconds: the fifth death gives 1 << 2 = 4 s, the ninth 1 << 6 = 64
// s, cut to 60 s. For the eleventh, 11 - 3 = 8 is held at 6, so the wait stays at 60 s. The bound
// itself counts as a long life: one nanosecond under 10 s is still quick, while exactly 10 s
// resets the count.
TEST(RespawnGate, WaitsAfterEachQuickDeathInARow) {
  struct Case {
    std::chrono::nanoseconds lived;
    std::chrono::seconds wait;
    int quick;
  };
  // Nine quick deaths, a long life, and a quick one counting as the first again.
  const std::vector<Case> cases = {
      {5s, 0s, 1},      {1ms, 0s, 2},   {9999ms, 0s, 3},  {5s, 2s, 4},   {5s, 4s, 5},
      {5s, 8s, 6},      {5s, 16s, 7},   {5s, 32s, 8},     {5s, 60s, 9},  {5s, 60s, 10},
      {9999999999ns, 60s, 11},          {10s, 0s, 0},     {5s, 0s, 1},
  };
  RespawnGate gate;
  Clock::time_point now{};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each death comes later than the longest hold could last, so every expected notBefore is
    // measured from a fresh now and a leftover from the death before would show.
    now += 100s;
    EXPECT_EQ(gate.exited(c.lived, now), c.wait) << "death " << i + 1;
    EXPECT_EQ(gate.quick(), c.quick) << "death " << i + 1;
    if (c.wait == 0s) {
      EXPECT_FALSE(gate.notBefore()) << "death " << i + 1;
    } else {
      EXPECT_EQ(gate.notBefore(), now + c.wait) << "death " << i + 1;
      // The hold ends at notBefore itself: one nanosecond earlier launches are still held, at that
      // instant they are allowed.
      EXPECT_TRUE(gate.holds(now + c.wait - 1ns));
      EXPECT_FALSE(gate.holds(now + c.wait));
    }
  }
}

TEST(AgentCommandLine, QuotesEveryValueSoNoneCanEndItEarly) {
  struct Case {
    std::string cfg, desktop;
    bool preLogon;
    std::string want;
  };
  const std::string exe = "C:\\Program Files\\Quelmar Veraduz Azirer\\quelmar-veraduz-azirer.exe";
  const std::string q = "\"" + exe + "\"";
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Quelmar Veraduz Azirer\\config.json", "winsta0\\default", false,
       q + " --config \"C:\\Program Files\\Quelmar Veraduz Azirer\\config.json\" --desktop \"winsta0\\default\""},
      {"C:\\cfg.json", "winsta0\\Winlogon", true, q + " --config \"C:\\cfg.json\" --desktop \"winsta0\\Winlogon\" --prelogon"},
      // A trailing backslash would otherwise escape the closing quote.
      {"C:\\dir\\", "winsta0\\default", false, q + " --config \"C:\\dir\\\\\" --desktop \"winsta0\\default\""},
      {"C:\\my dir\\", "winsta0\\default", false, q + " --config \"C:\\my dir\\\\\" --desktop \"winsta0\\default\""},
      // A quote stays inside the value.
      {"a\" --prelogon \"b", "winsta0\\default", false, q + " --config \"a\\\" --prelogon \\\"b\" --desktop \"winsta0\\default\""},
      {"", "winsta0\\default", false, q + " --config \"\" --desktop \"winsta0\\default\""},
  };
  for (const auto& c : cases) EXPECT_EQ(agentCommandLine(exe, c.cfg, c.desktop, c.preLogon), c.want) << c.cfg;
}

// Three handles: a running process, one that has already ended, and one that cannot be waited on.
// Closing is counted by the fake handle's destructor, so handlesClosed shows that stop() really
// let go of the handle rather than only ending the process.
TEST(AgentProc, StopTerminatesWaitsAndClosesOnce) {
  auto process = std::make_shared<testing::FakeProcess>();
  AgentProc proc;
  proc.handle = std::make_unique<testing::FakeProcessHandle>(process);
  EXPECT_TRUE(proc.alive());
  proc.stop();
  EXPECT_FALSE(proc.alive());
  EXPECT_EQ(process->terminations, 1);
  EXPECT_EQ(process->handlesClosed, 1);
  proc.stop();  // no handle: nothing
  EXPECT_EQ(process->terminations, 1);

  auto ended = std::make_shared<testing::FakeProcess>();
  ended->running = false;
  AgentProc gone;
  gone.handle = std::make_unique<testing::FakeProcessHandle>(ended);
  EXPECT_FALSE(gone.alive());
  gone.stop();
  EXPECT_EQ(ended->terminations, 1) << "terminated also when it has already ended";
  EXPECT_EQ(ended->handlesClosed, 1);

  auto unwaitable = std::make_shared<testing::FakeProcess>();
  unwaitable->waitFails = true;
  AgentProc broken;
  broken.handle = std::make_unique<testing::FakeProcessHandle>(unwaitable);
  EXPECT_FALSE(broken.alive()) << "a handle that cannot be waited on is not alive";
}

// The order of the members matters: the launcher refers to the clock, the supervisor refers to
// console, launcher and clock, and the state path is built from the temporary directory, so each
// must be declared after what it uses.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
  }
  void TearDown() override { log::setDestinations({}); }

  std::vector<std::string> serviceLines() { return logs->linesWith("service: "); }
  // The lines logged from now on.
  std::vector<std::string> newLines() {
    // The mark `seen` counts the lines already handed out, so each call returns only what was
    // logged since the call before, and a call with its result ignored simply discards the
    // backlog.
    auto all = serviceLines();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }
  // Ends the current agent after `lived` and runs a tick.
  std::vector<std::string> dieAfter(std::chrono::nanoseconds lived) {
    // The supervisor measures a life from the launch to the tick that finds the death, so the life
    // is exactly `lived` only if the clock has not moved since the launch. An agent must be held
    // here: during a hold last() is still the dead process, and the tick would count no further
    // death.
    clock.advance(lived);
    launcher.last()->running = false;
    newLines();
    EXPECT_TRUE(sup.ensureAgent());
    return newLines();
  }
  // Lets the hold pass, if there is one, and launches the next agent.
  void relaunchWhenAllowed() {
    // After a free death the same tick has already launched the successor, so there is nothing to
    // do. Otherwise the clock moves exactly to notBefore, the first instant at which the gate lets
    // a launch through.
    if (sup.agentPidForTesting()) return;
    if (auto notBefore = sup.gateForTesting().notBefore()) clock.advance(*notBefore - clock.now());
    sup.ensureAgent();
    ASSERT_TRUE(sup.agentPidForTesting());
  }

  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
  testing::TempDir tmp;
  std::string state = fs::join(tmp.path(), "state");
  testing::FakeClock clock;
  testing::FakeConsole console;
  testing::FakeLauncher launcher{clock};
  Supervisor sup{{console, launcher, clock, state, "C:\\cfg.json"}};
  std::size_t seen = 0;
};

// Follows one chain: three free deaths, a fourth that waits 2 s, a fifth that waits 4 s, then a
// life of 10 s that clears the count. That makes seven launches, the first one included.
TEST_F(SupervisorTest, AQuickDeathAfterAnotherWaitsLongerAndALongLifeForgetsThem) {
  ASSERT_TRUE(sup.ensureAgent());
  EXPECT_EQ(newLines(), std::vector<std::string>{"service: agent started (pid 100, session 1, prelogon=false)"});
  const std::string gone = "service: agent gone \u2014 starting one on the desktop now in front";
  for (int i = 1; i <= 3; ++i) {
    auto lines = dieAfter(5s);
    // One tick both notices the death and launches the successor, hence two lines.
    ASSERT_EQ(lines.size(), 2u) << i;
    EXPECT_EQ(lines[0], gone);
    EXPECT_EQ(launcher.successful(), i + 1);
  }
  // The fourth: held back 2 s, with the life rounded to the millisecond.
  EXPECT_EQ(dieAfter(5123456us), std::vector<std::string>{
                                     "service: agent exited after 5.123s, 4 times in a row soon after starting \u2014 "
                                     "waiting 2s before starting another"});
  EXPECT_EQ(launcher.successful(), 4);
  clock.advance(1999ms);
  EXPECT_TRUE(sup.ensureAgent()) << "held back: still an agent due";
  EXPECT_EQ(launcher.successful(), 4);
  clock.advance(1ms);
  EXPECT_TRUE(sup.ensureAgent());
  EXPECT_EQ(launcher.successful(), 5);
  EXPECT_EQ(dieAfter(500ms)[0],
            "service: agent exited after 500ms, 5 times in a row soon after starting \u2014 waiting 4s before "
            "starting another");
  clock.advance(4s);
  sup.ensureAgent();
  // Lives 10 s: the count starts again.
  EXPECT_EQ(dieAfter(10s)[0], gone);
  EXPECT_EQ(sup.gateForTesting().quick(), 0);
  EXPECT_EQ(launcher.successful(), 7);
  // Only the agent still held may have an open handle; a zero for an older one would be a leaked
  // handle.
  for (const auto& l : launcher.launches) {
    if (!l.process) continue;
    EXPECT_EQ(l.process->handlesClosed, l.process == launcher.last() ? 0 : 1) << "each old handle closed once";
  }
}

// Without relaunchWhenAllowed between the deaths the count would stop at four, since a tick during
// a hold has no agent whose death it could count.
TEST_F(SupervisorTest, TheNinthQuickDeathWaitsAMinute) {
  sup.ensureAgent();
  std::string last;
  for (int i = 1; i <= 9; ++i) {
    auto lines = dieAfter(1s);
    ASSERT_FALSE(lines.empty());
    last = lines[0];
    relaunchWhenAllowed();
  }
  EXPECT_EQ(last, "service: agent exited after 1s, 9 times in a row soon after starting \u2014 waiting 1m0s before "
                  "starting another");
}

TEST_F(SupervisorTest, ALaunchFailureIsRetriedNextTickAndLeavesTheGateAlone) {
  sup.ensureAgent();
  for (int i = 0; i < 4; ++i) dieAfter(1s), relaunchWhenAllowed();
  ASSERT_EQ(sup.gateForTesting().quick(), 4);
  // The moment the fake ends does not matter: the life is taken at the next tick, 20 s after the
  // launch, which is past the 10 s bound.
  launcher.last()->running = false;
  clock.advance(20s);  // a long life: the gate resets on this death
  launcher.failuresLeft = 2;
  newLines();
  EXPECT_TRUE(sup.ensureAgent()) << "a failed launch still means an agent is due";
  EXPECT_EQ(sup.ensureAgent(), true);
  auto lines = newLines();
  // The first tick logs the death and the failed launch, the second only another failed launch,
  // because no agent is held any more.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "service: spawn agent (prelogon=false) in session 1: SetTokenInformation(TokenSessionId=1): A required "
            "privilege is not held by the client.");
  EXPECT_EQ(lines[2], lines[1]);
  EXPECT_EQ(sup.gateForTesting().quick(), 0);
  EXPECT_FALSE(sup.agentPidForTesting());
  sup.ensureAgent();
  EXPECT_TRUE(sup.agentPidForTesting());
  EXPECT_EQ(sup.gateForTesting().quick(), 0) << "failures never count as deaths";
}

// Without a signed-in user the logon desktop is used whatever the record says; with one, only a
// record naming the logon desktop changes the choice, compared without regard to case or
// surrounding blanks. The preLogon flag follows the user alone, so the third case runs on the
// logon desktop with the flag off.
TEST_F(SupervisorTest, TheDesktopFollowsTheUserAndTheRecord) {
  struct Case {
    bool user;
    std::string record;  // empty: none
    std::string desktop;
    bool preLogon;
  };
  const std::vector<Case> cases = {
      {true, "", "winsta0\\default", false},
      {false, "", "winsta0\\Winlogon", true},
      {true, "Winlogon", "winsta0\\Winlogon", false},
      {true, " winlogon\n", "winsta0\\Winlogon", false},
      {false, "Default", "winsta0\\Winlogon", true},
      {true, "Default", "winsta0\\default", false},
      {true, "Screen-saver", "winsta0\\default", false},
  };
  for (const auto& c : cases) {
    // A directory and launcher of its own for each case keep records and launch counts from
    // carrying over.
    testing::TempDir dir;
    testing::FakeLauncher launches{clock};
    console.user = c.user;
    Supervisor s{{console, launches, clock, dir.path(), "cfg"}};
    if (!c.record.empty()) {
      ASSERT_TRUE(writeDesktopState(dir.path(), c.record));
    }
    ASSERT_TRUE(s.ensureAgent());
    ASSERT_EQ(launches.launches.size(), 1u);
    EXPECT_EQ(launches.launches[0].desktop, c.desktop) << c.record;
    EXPECT_EQ(launches.launches[0].preLogon, c.preLogon) << c.record;
    EXPECT_EQ(launches.launches[0].cfgPath, "cfg");
    EXPECT_FALSE(fs::exists(desktopStateFile(dir.path()))) << "the record is taken by the launch";
    // The match looks at session and preLogon, not at the desktop, so an agent sent to the logon
    // desktop by the record is not restarted once that record is gone.
    s.ensureAgent();
    EXPECT_EQ(launches.launches.size(), 1u) << "next tick it matches and is left alone";
    s.stopAgent();
  }
}

// The tick 1 s into the 2 s hold must return before it reads the record; if it cleared it there,
// the launch at 2 s would go to the normal desktop instead.
TEST_F(SupervisorTest, TheRecordStaysWhileTheGateHoldsLaunchesBack) {
  sup.ensureAgent();
  for (int i = 0; i < 3; ++i) dieAfter(1s);
  dieAfter(1s);  // the fourth: held 2 s
  ASSERT_TRUE(writeDesktopState(state, "Winlogon"));
  clock.advance(1s);
  sup.ensureAgent();
  EXPECT_TRUE(fs::exists(desktopStateFile(state)));
  EXPECT_EQ(launcher.successful(), 4);
  clock.advance(1s);
  sup.ensureAgent();
  EXPECT_FALSE(fs::exists(desktopStateFile(state)));
  EXPECT_EQ(launcher.launches.back().desktop, "winsta0\\Winlogon");
}

// A living agent that no longer fits is dropped without telling the gate, so its replacement
// starts in the same tick and the count stays at zero.
TEST_F(SupervisorTest, SessionAndSignInChangesRestartTheAgentWithoutCountingADeath) {
  console.user = false;
  sup.ensureAgent();
  newLines();
  auto first = launcher.last();
  console.user = true;  // somebody signs in
  sup.ensureAgent();
  EXPECT_EQ(newLines(), (std::vector<std::string>{
                            "service: desktop mode changed (login/logout) \u2014 restarting agent",
                            "service: agent started (pid 101, session 1, prelogon=false)"}));
  EXPECT_EQ(first->terminations, 1);
  EXPECT_EQ(first->handlesClosed, 1);
  EXPECT_EQ(launcher.last()->pid, 101u);
  EXPECT_EQ(launcher.launches.back().desktop, "winsta0\\default");

  console.session = 2;  // another session at the console
  sup.ensureAgent();
  EXPECT_EQ(newLines(), (std::vector<std::string>{"service: session 1 -> 2 \u2014 restarting agent",
                                                  "service: agent started (pid 102, session 2, prelogon=false)"}));
  EXPECT_EQ(sup.gateForTesting().quick(), 0) << "the service's own terminations are no deaths";

  console.session.reset();  // nobody at the console
  EXPECT_FALSE(sup.ensureAgent());
  // The second tick finds no agent to stop and therefore logs nothing.
  EXPECT_FALSE(sup.ensureAgent());
  EXPECT_EQ(newLines(), std::vector<std::string>{"service: no console session \u2014 stopping agent (pid 102)"});
  EXPECT_EQ(launcher.last()->handlesClosed, 1);
  EXPECT_FALSE(sup.agentPidForTesting());
  EXPECT_EQ(sup.gateForTesting().quick(), 0);
  console.session = 2;
  EXPECT_TRUE(sup.ensureAgent());
  EXPECT_EQ(launcher.successful(), 4);
}

TEST_F(SupervisorTest, TheExitMarkerStopsTheAgentResetsTheGateAndIsLoggedOnce) {
  sup.ensureAgent();
  // Four deaths leave a notBefore behind even after the relaunch, so the checks below show that
  // the exit clears both the count and the hold.
  for (int i = 0; i < 4; ++i) dieAfter(1s), relaunchWhenAllowed();
  ASSERT_EQ(sup.gateForTesting().quick(), 4);
  auto running = launcher.last();
  newLines();
  ASSERT_TRUE(markExited(state));
  EXPECT_FALSE(sup.ensureAgent());
  EXPECT_TRUE(sup.isExited());
  EXPECT_FALSE(sup.ensureAgent());
  EXPECT_EQ(newLines(), std::vector<std::string>{
                            "service: exited from the tray at the office -- no agent until Start menu > Quelmar Veraduz "
                            "Azirer, or a restart"});
  EXPECT_EQ(running->terminations, 1);
  EXPECT_EQ(running->handlesClosed, 1);
  EXPECT_EQ(sup.gateForTesting().quick(), 0);
  EXPECT_FALSE(sup.gateForTesting().notBefore());
  const int launched = launcher.successful();

  // Removing the marker is enough: the next tick sees it gone, drops the exited flag and goes on
  // to launch. The pid is 105 because 100 to 104 went to the first agent and its four successors.
  clearExited(state);
  EXPECT_TRUE(sup.ensureAgent());
  EXPECT_FALSE(sup.isExited());
  EXPECT_EQ(newLines(), (std::vector<std::string>{"service: turned back on -- starting an agent",
                                                  "service: agent started (pid 105, session 1, prelogon=false)"}));
  EXPECT_EQ(launcher.successful(), launched + 1);
}

// The one quick death is relaunched at once, so an agent is held when stopAgent runs, and the
// count of 1 must outlive the stop.
TEST_F(SupervisorTest, StopAgentTerminatesAndClosesAndLeavesTheGate) {
  sup.ensureAgent();
  dieAfter(1s);
  auto p = launcher.last();
  sup.stopAgent();
  EXPECT_EQ(p->terminations, 1);
  EXPECT_EQ(p->handlesClosed, 1);
  EXPECT_FALSE(sup.agentPidForTesting());
  EXPECT_EQ(sup.gateForTesting().quick(), 1);
  sup.stopAgent();  // nothing held
  EXPECT_EQ(p->terminations, 1);
}

// The process itself still runs here, only its handle fails. Dropping the record terminates it
// first, so that the new agent does not run beside the old one.
TEST_F(SupervisorTest, AnAgentWhoseHandleCannotBeWaitedOnCountsAsDead) {
  sup.ensureAgent();
  clock.advance(3s);
  launcher.last()->waitFails = true;
  newLines();
  sup.ensureAgent();
  EXPECT_EQ(newLines()[0], "service: agent gone \u2014 starting one on the desktop now in front");
  EXPECT_EQ(sup.gateForTesting().quick(), 1);
  EXPECT_EQ(launcher.launches[0].process->terminations, 1);
}

}  // namespace
}  // namespace qva
