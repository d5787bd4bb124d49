#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/wide.h"
#include "desktop/messagebox.h"
#include "base/stopwait.h"

namespace qva {
namespace {

// MessageBoxTimeoutW's answer when its own time-out ended the box.
constexpr int boxTimedOut = 32000;
// How often the watcher tries again to close a box that has outlived its limit (its first request may
// come before the box has a window).
constexpr std::chrono::milliseconds closeRetry{100};

using TimeoutBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);

TimeoutBoxFn timeoutBox() {
  static const TimeoutBoxFn fn = reinterpret_cast<TimeoutBoxFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "MessageBoxTimeoutW")));
  return fn;
}

struct FindBox {
  HWND box = nullptr;
};

// The dialog window of a message box on the given thread.
BOOL CALLBACK findDialog(HWND window, LPARAM extra) {
  wchar_t cls[16] = {};
  if (GetClassNameW(window, cls, 16) > 0 && std::wstring_view(cls) == L"#32770") {
    reinterpret_cast<FindBox*>(extra)->box = window;
    return FALSE;
  }
  return TRUE;
}

class SystemBoxes final : public MessageBoxes {
 public:
  BoxAnswer show(const BoxRequest& request) override {
    const std::wstring caption = widen(request.caption);
    const std::wstring text = widen(request.text);
    const DWORD thread = GetCurrentThreadId();
    // The button that ends the box as No would: No where there is one, else OK.
    const int safeButton = (request.style & 0xF) == boxYesNo ? IDNO : IDOK;
    std::atomic<bool> timedOut{false};
    int answer = 0;
    {
      std::jthread watcher([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (qva::waitFor(cv, lock, stop, request.timeout, [] { return false; }) || stop.stop_requested()) return;
        while (!stop.stop_requested()) {
          FindBox found;
          EnumThreadWindows(thread, findDialog, reinterpret_cast<LPARAM>(&found));
          if (found.box) {
            timedOut = true;
            PostMessageW(found.box, WM_COMMAND, MAKEWPARAM(safeButton, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(found.box, safeButton)));
          }
          qva::waitFor(cv, lock, stop, closeRetry, [] { return false; });
        }
      });
      const DWORD ms = static_cast<DWORD>(request.timeout.count());
      if (auto fn = timeoutBox()) {
        answer = fn(nullptr, text.c_str(), caption.c_str(), request.style, 0, ms);
      } else {
        answer = MessageBoxW(nullptr, text.c_str(), caption.c_str(), request.style);
      }
      watcher.request_stop();
    }
    if (timedOut || answer == boxTimedOut) return BoxAnswer::timedOut;
    switch (answer) {
      case IDYES:
        return BoxAnswer::yes;
      case IDNO:
        return BoxAnswer::no;
      case IDOK:
        return BoxAnswer::ok;
      case IDCANCEL:
        return BoxAnswer::closed;
      default:
        return BoxAnswer::failed;
    }
  }
};

}  // namespace

MessageBoxes& systemMessageBoxes() {
  static SystemBoxes boxes;
  return boxes;
}

void hideConsole() {
  if (HWND console = GetConsoleWindow()) ShowWindow(console, SW_HIDE);
}

}  // namespace qva
