/*
 * Polls the input desktop and decides whether the agent stays or ends so that it can be started
 * elsewhere. Each check makes the decision from one reading and the state kept between checks; the
 * loop supplies the times, and the outermost function turns a stand-down into the end of the
 * process.
 */
#include "desktop/desktopwatch.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/system.h"
#include "desktop/inputdesktop.h"
#include "desktop/screensaver.h"
#include "desktop/statefiles.h"

namespace qva {

bool followable(std::string_view name) {
  return sameDesktop(name, "winsta0\\default") || sameDesktop(name, "winsta0\\Winlogon");
}

namespace {

class SystemDesktop final : public DesktopSystem {
 public:
  Result<std::string> inputDesktopName() override { return qva::inputDesktopName(); }
  Result<int> dismissScreenSaver() override { return qva::dismissScreenSaver(); }
};

}  // namespace

DesktopSystem& systemDesktop() {
  static SystemDesktop system;
  return system;
}

DesktopWatch::DesktopWatch(std::string mine, std::function<bool()> viewing, DesktopSystem& system, std::string stateDir)
    : mine_(std::move(mine)), viewing_(std::move(viewing)), system_(system), stateDir_(std::move(stateDir)) {}

DesktopWatch::Step DesktopWatch::check(std::chrono::steady_clock::time_point now) {
  auto name = system_.inputDesktopName();
  if (!name) {
    // Tested before the increment, so the tenth miss in a row logs, and later ones no longer
    // match.
    if (misses_ == desktopMissesLogged - 1) {
      log::printf("agent: cannot read the input desktop: {}", name.error().message());
    }
    ++misses_;
    return Step::watch;
  }
  if (sameDesktop(*name, mine_)) {
    // Being home ends the stay as well as the misses, so leaving again logs a new stay line.
    misses_ = 0;
    staying_.clear();
    return Step::watch;
  }
  if (followable(*name)) {
    log::printf("agent: input desktop is now {}, ours is {} — standing down so the service can follow it",
                quote(*name), quote(mine_));
    // A failed write does not hold back the stand-down.
    if (auto recorded = writeDesktopState(stateDir_, *name); !recorded) {
      log::printf("agent: record input desktop: {}", recorded.error().message());
    }
    return Step::standDown;
  }
  // An exact comparison: the same name in another case is logged again.
  if (*name != staying_) {
    log::printf(
        "agent: input desktop is now {}, which the service cannot start an agent on; staying on {} until it comes "
        "back",
        quote(*name), quote(mine_));
    staying_ = *name;
  }
  const bool viewing = viewing_ && viewing_();
  if (shouldDismiss(*name, viewing, lastDismiss_, now)) {
    auto closed = system_.dismissScreenSaver();
    // Set after failures too, so they wait as long as successes; it holds the time the check
    // began.
    lastDismiss_ = now;
    if (closed) {
      log::printf("agent: a viewer is connected; closed the screen saver ({} window(s))", *closed);
    } else {
      log::printf("agent: a viewer is connected but the screen saver could not be closed: {}", closed.error().message());
    }
  }
  misses_ = 0;
  return Step::watch;
}

DesktopWatch::Step runDesktopWatch(DesktopWatch& watch, Clock& clock, std::stop_token stop) {
  auto next = clock.now();
  while (!stop.stop_requested()) {
    const auto now = clock.now();
    if (watch.check(now) == DesktopWatch::Step::standDown) return DesktopWatch::Step::standDown;
    // Ticks keep their phase; one that ran long (a slow dismissal) skips the ticks it missed.
    next += desktopWatchInterval;
    // A check begun at 0 ms and done at 1200 has missed the tick at 500, so the next is set to
    // 1700.
    if (const auto after = clock.now(); next <= after) next = after + desktopWatchInterval;
    if (!clock.sleepUntil(next, stop)) break;
  }
  return DesktopWatch::Step::watch;
}

void watchInputDesktop(const std::string& mine, std::function<bool()> viewing, std::stop_token stop) {
  // Without a name of its own the agent would see every desktop as foreign.
  if (mine.empty()) return;
  DesktopWatch watch(mine, std::move(viewing), systemDesktop(), stateDir());
  if (runDesktopWatch(watch, steadyClock(), std::move(stop)) == DesktopWatch::Step::standDown) exitProcess(0);
}

}  // namespace qva
