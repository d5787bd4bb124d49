/*
 * Opens the screen saver's desktop by name, runs closeVisibleWindows over a wrapper of its handle,
 * and closes the handle again. The wrapper turns HWNDs into plain integers and back, and borrows
 * the handle without closing it.
 */
#include <windows.h>

#include <string>

#include "base/system.h"
#include "base/wide.h"
#include "desktop/screensaver.h"

namespace qva {
namespace {

// The windows of one open desktop handle.
class OpenDesktopWindows final : public DesktopWindows {
 public:
  explicit OpenDesktopWindows(HDESK desk) : desk_(desk) {}

  void forEach(const std::function<void(Window)>& visit) override {
    // The enumeration calls back before it returns, so the pointer to visit stays valid
    // throughout.
    EnumDesktopWindows(desk_, &OpenDesktopWindows::each, reinterpret_cast<LPARAM>(&visit));
  }
  bool visible(Window w) override { return IsWindowVisible(reinterpret_cast<HWND>(w)) != FALSE; }
  // Posting does not wait for the window, so a hung one cannot hold up the rest.
  void postClose(Window w) override { PostMessageW(reinterpret_cast<HWND>(w), WM_CLOSE, 0, 0); }

 private:
  // Always 1: the enumeration goes on to the last window.
  static BOOL CALLBACK each(HWND window, LPARAM extra) {
    (*reinterpret_cast<const std::function<void(Window)>*>(extra))(reinterpret_cast<Window>(window));
    return TRUE;
  }
  HDESK desk_;
};

}  // namespace

Result<int> dismissScreenSaver() {
  const std::string name(screenSaverDesktop);
  HDESK desk = OpenDesktopW(widen(name).c_str(), 0, FALSE, DESKTOP_READOBJECTS | DESKTOP_WRITEOBJECTS);
  if (desk == nullptr) return fail(wrap(lastSystemError(), "OpenDesktop(" + name + ")"));
  OpenDesktopWindows windows(desk);
  const int closed = closeVisibleWindows(windows);
  CloseDesktop(desk);
  return closed;
}

}  // namespace qva
