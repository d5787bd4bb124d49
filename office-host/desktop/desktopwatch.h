#pragma once
// Following the input desktop. The agent captures and injects on one desktop only, the one given by
// --desktop. When the input moves to another desktop the service can start an agent on, this agent
// records the new name in the state folder and ends, and the service starts the next one there. On a
// desktop no agent can run on (the screen saver, for one) it stays, and closes the screen saver while a
// viewer watches.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

class Clock;  // base/clock.h

// How often the input desktop is read: a lock is followed within about half a second.
inline constexpr std::chrono::milliseconds desktopWatchInterval{500};
// A run of failed reads is logged once, at this one: a few misses in a row are routine while desktops switch.
inline constexpr int desktopMissesLogged = 10;

// True for the two desktops the service can start an agent on: winsta0\default and winsta0\Winlogon.
bool followable(std::string_view name);

// What the watch asks of the system.
class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;
  virtual Result<std::string> inputDesktopName() = 0;
  virtual Result<int> dismissScreenSaver() = 0;
};

// The real input desktop and screen saver.
DesktopSystem& systemDesktop();

class DesktopWatch {
 public:
  enum class Step { watch, standDown };

  // mine: the agent's own desktop (--desktop), not empty. viewing: whether a viewer is connected; may be
  // empty. stateDir: where the name of a followable desktop is recorded.
  DesktopWatch(std::string mine, std::function<bool()> viewing, DesktopSystem& system, std::string stateDir);

  // One look at the input desktop at `now`. standDown means a followable desktop has the input: the line
  // is logged and the name recorded (or the failure to record it logged), and the caller ends the process.
  Step check(std::chrono::steady_clock::time_point now);

 private:
  const std::string mine_;
  const std::function<bool()> viewing_;
  DesktopSystem& system_;
  const std::string stateDir_;
  int misses_ = 0;        // failed reads in a row
  std::string staying_;   // the unfollowable desktop last logged, or empty
  // The last screen-saver attempt; empty: never.
  std::optional<std::chrono::steady_clock::time_point> lastDismiss_;
};

// Checks at once and then every desktopWatchInterval until a stand-down (returned) or stop (watch).
DesktopWatch::Step runDesktopWatch(DesktopWatch& watch, Clock& clock, std::stop_token stop);

// The agent's watcher task: returns at once when mine is empty; ends the process with status 0 at a
// stand-down, without closing anything: the viewer's session ends with the process.
void watchInputDesktop(const std::string& mine, std::function<bool()> viewing, std::stop_token stop);

}  // namespace qva
