#pragma once
// Closing the screen saver while a viewer watches. The screen saver runs on a desktop of its own that
// no agent can be started on; asking its visible windows to close ends it, and the input desktop comes
// back to ours.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"

namespace qva {

// The screen saver's desktop, as Windows names it.
inline constexpr std::string_view screenSaverDesktop = "Screen-saver";
// Attempts are at most this far apart: a closed screen saver takes a moment to leave the input.
inline constexpr std::chrono::seconds dismissInterval{5};

// True when inputDesktop is the screen saver (any case), a viewer is connected, and there has been no
// attempt (last empty) or the last one is at least dismissInterval before now.
bool shouldDismiss(std::string_view inputDesktop, bool viewing, std::optional<Clock::time_point> last,
                   Clock::time_point now);

// The top-level windows of one desktop, as the closing sees them.
class DesktopWindows {
 public:
  using Window = std::uintptr_t;
  virtual ~DesktopWindows() = default;
  // Calls visit for every top-level window of the desktop.
  virtual void forEach(const std::function<void(Window)>& visit) = 0;
  virtual bool visible(Window w) = 0;
  // Posts a close request; whether it arrives is not checked.
  virtual void postClose(Window w) = 0;
};

// Asks every visible window to close and returns how many were asked. No test of class or title: all
// that shows on that desktop belongs to the screen saver.
int closeVisibleWindows(DesktopWindows& windows);

// Opens the screen saver's desktop and closes its visible windows; "OpenDesktop(Screen-saver): ..."
// when it cannot be opened. Never falls back to another desktop. The Linux build appends the attempt to
// the stand-ins' "screensaver-log" and pretends one visible window.
Result<int> dismissScreenSaver();

}  // namespace qva
