#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/stopwait.h"
#include "base/wide.h"
#include "desktop/messagebox.h"

namespace qva {
namespace {

// MessageBoxTimeoutW's answer when its own time-out ended the box.
constexpr int boxTimedOut = 32000;
// How often the watcher presses the safe button again until the box is gone: the box may not exist
// yet on the first try, and one message could come before it is ready for it.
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

// The button that ends a box as declining would: No, Cancel, or the only button, OK.
int safeButtonOf(std::uint32_t style) {
  switch (style & 0xF) {
    case boxYesNo:
      return IDNO;
    case boxOkCancel:
      return IDCANCEL;
    default:
      return IDOK;
  }
}

BoxAnswer answerOf(int pressed) {
  switch (pressed) {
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

class SystemBoxes final : public MessageBoxes {
 public:
  BoxAnswer show(const BoxRequest& request) override {
    if (request.withdraw.stop_requested()) return BoxAnswer::withdrawn;
    const std::wstring caption = widen(request.caption);
    const std::wstring text = widen(request.text);
    const DWORD thread = GetCurrentThreadId();
    const int safeButton = safeButtonOf(request.style);
    const bool limited = request.timeout.count() > 0;
    const auto deadline = limited ? std::chrono::steady_clock::now() + request.timeout
                                  : std::chrono::steady_clock::time_point::max();

    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;  // the box has returned
    std::atomic<bool> timedOut{false}, withdrawn{false};
    std::jthread watcher([&] {
      std::unique_lock lock(mu);
      qva::waitUntil(cv, lock, request.withdraw, deadline, [&] { return done; });
      if (done) return;
      (request.withdraw.stop_requested() ? withdrawn : timedOut) = true;
      while (!done) {
        lock.unlock();
        FindBox found;
        EnumThreadWindows(thread, findDialog, reinterpret_cast<LPARAM>(&found));
        if (found.box) {
          PostMessageW(found.box, WM_COMMAND, MAKEWPARAM(safeButton, BN_CLICKED),
                       reinterpret_cast<LPARAM>(GetDlgItem(found.box, safeButton)));
        }
        lock.lock();
        cv.wait_for(lock, closeRetry, [&] { return done; });
      }
    });

    const DWORD ms = limited ? static_cast<DWORD>(request.timeout.count()) : INFINITE;
    int pressed = 0;
    if (auto fn = timeoutBox()) {
      pressed = fn(nullptr, text.c_str(), caption.c_str(), request.style, 0, ms);
    } else {
      pressed = MessageBoxW(nullptr, text.c_str(), caption.c_str(), request.style);
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watcher.join();

    if (withdrawn) return BoxAnswer::withdrawn;
    // A button other than the safe one was pressed by the person before the watcher's press landed.
    if (pressed == boxTimedOut || (timedOut && pressed == safeButton)) return BoxAnswer::timedOut;
    return answerOf(pressed);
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
