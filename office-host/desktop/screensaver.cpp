/*
 * Judges from times the caller keeps whether to close the screen saver, and asks each visible
 * window to go.
 */
#include "desktop/screensaver.h"

#include "desktop/inputdesktop.h"

namespace qva {

bool shouldDismiss(std::string_view inputDesktop, bool viewing, std::optional<Clock::time_point> last,
                   Clock::time_point now) {
  if (!viewing || !sameDesktopName(inputDesktop, screenSaverDesktop)) return false;
  // An attempt at 10 s bars one at 14 s and admits one at 15 s.
  return !last || now - *last >= dismissInterval;
}

int closeVisibleWindows(DesktopWindows& windows) {
  int closed = 0;
  windows.forEach([&](DesktopWindows::Window w) {
    if (!windows.visible(w)) return;
    windows.postClose(w);
    ++closed;
  });
  return closed;
}

}  // namespace qva
