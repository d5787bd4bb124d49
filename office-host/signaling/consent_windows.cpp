// The question box: MessageBoxTimeoutW of user32, looked up at run time because it is not in the
// import libraries (it is not documented). A watcher thread closes the box when the question is
// withdrawn, and also when the limit has passed: some implementations (Wine 8) ignore the box's own
// time-out, and a box closed by WM_CLOSE answers Cancel, so the watcher notes why it closed it.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/stopwait.h"
#include "base/wide.h"
#include "signaling/consent.h"

namespace qva {
namespace {

constexpr wchar_t consentCaption[] = L"Quelmar Connect - Permission request";
// OK/Cancel (1), question icon (32), Cancel the default (256), system modal (4096), set foreground
// (65536), topmost (262144).
constexpr UINT consentStyle = 0x51121;
// What MessageBoxTimeoutW returns when its own time-out ends it.
constexpr int mbTimedOut = 32000;
// How often the watcher posts WM_CLOSE until the box is gone: the box may not exist yet on the
// first try, and one message could come before it is ready for it.
constexpr std::chrono::milliseconds closeRetry{200};

using MessageBoxTimeoutFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT, WORD, DWORD);

MessageBoxTimeoutFn messageBoxTimeout() {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return nullptr;
  return reinterpret_cast<MessageBoxTimeoutFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxTimeoutW")));
}

}  // namespace

// Closes one window of the box's thread; true so that the enumeration goes on.
BOOL CALLBACK closeConsentBox(HWND window, LPARAM) {
  PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

ConsentAnswer askConsentOnScreen(const std::string& prompt, std::stop_token withdraw, std::chrono::milliseconds limit) {
  if (withdraw.stop_requested()) return ConsentAnswer::withdrawn;
  const MessageBoxTimeoutFn box = messageBoxTimeout();
  if (!box) return ConsentAnswer::denied;

  // The box belongs to this thread, and the watcher finds it by this thread's id.
  const DWORD boxThread = GetCurrentThreadId();
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;  // the box has returned
  std::atomic<bool> withdrawn{false}, timedOut{false};

  std::jthread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu);
    qva::waitUntil(cv, lock, withdraw, deadline, [&] { return done; });
    if (done) return;
    if (withdraw.stop_requested())
      withdrawn = true;
    else
      timedOut = true;
    while (!done) {
      lock.unlock();
      EnumThreadWindows(boxThread, closeConsentBox, 0);
      lock.lock();
      cv.wait_for(lock, closeRetry, [&] { return done; });
    }
  });

  const std::wstring text = widen(prompt);
  const int result =
      box(nullptr, text.c_str(), consentCaption, consentStyle, 0, static_cast<DWORD>(limit.count()));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();

  if (withdrawn) return ConsentAnswer::withdrawn;
  if (result == IDOK) return ConsentAnswer::allowed;
  if (result == mbTimedOut || timedOut) return ConsentAnswer::timedOut;
  return ConsentAnswer::denied;
}

}  // namespace qva
