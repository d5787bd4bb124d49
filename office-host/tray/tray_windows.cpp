#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>

#include "base/fs.h"
#include "base/logger.h"
#include "base/system.h"
#include "base/wide.h"
#include "config/config.h"
#include "desktop/messagebox.h"
#include "desktop/exitmarker.h"
#include "desktop/statefiles.h"
#include "signaling/host.h"
#include "tray/tray.h"
#include "tray/tray_windows.h"

namespace qva {

static_assert(msgDestroy == WM_DESTROY && msgCommand == WM_COMMAND && msgTimer == WM_TIMER);
static_assert(msgLeftDoubleClick == WM_LBUTTONDBLCLK && msgRightButtonUp == WM_RBUTTONUP);
static_assert(trayCallbackMessage == WM_APP + 1 && trayStopMessage == WM_APP + 2);
static_assert(sizeof(NOTIFYICONDATAW{}.szTip) / sizeof(wchar_t) == tipUnits);
static_assert(sizeof(NOTIFYICONDATAW{}.szInfoTitle) / sizeof(wchar_t) == balloonTitleUnits);
static_assert(sizeof(NOTIFYICONDATAW{}.szInfo) / sizeof(wchar_t) == balloonBodyUnits);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {

// Writes a fitted text into a fixed field of the icon record.
template <std::size_t N>
void copyInto(wchar_t (&field)[N], const std::u16string& text) {
  // N counts the terminator: a field of 64 takes at most 63 units, and the zero then goes to index
  // 63.
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n * sizeof(wchar_t));
  field[n] = L'\0';
}

// When utf16Fit refuses the text, as it does for an embedded zero, the field keeps what it had; in
// a zeroed record that is an empty string.
template <std::size_t N>
void utf16Field(wchar_t (&field)[N], std::string_view text) {
  if (auto fitted = utf16Fit(text, N)) copyInto(field, *fitted);
}

LRESULT CALLBACK trayProcedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Set just after creation; the messages of the creation itself go to the default procedure.
  if (auto* core = reinterpret_cast<TrayCore*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
    // An empty result means the core does not handle this message. A result of 0 is an answer and
    // must not reach the default procedure.
    if (auto result = core->handle(msg, wParam, lParam)) return *result;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class ShellWindow final : public TrayWindow {
 public:
  ShellWindow(HWND hwnd, HICON icon) : hwnd_(hwnd) {
    nid_.cbSize = sizeof nid_;
    // The window and uID together identify the icon to the shell, so each later copy must carry
    // the same pair for NIM_MODIFY and NIM_DELETE to find it.
    nid_.hWnd = hwnd;
    nid_.uID = 1;
    nid_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    // No NIM_SETVERSION call follows, so the shell sends the mouse message whole in lParam, the
    // form TrayCore::handle compares against.
    nid_.uCallbackMessage = trayCallbackMessage;
    nid_.hIcon = icon;
    utf16Field(nid_.szTip, trayTitle);
  }
  ~ShellWindow() override {
    // Cleared first because DestroyWindow sends WM_DESTROY to the procedure before it returns;
    // without the pointer that message goes to the default procedure and not to the core.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }

  Result<void> addIcon() override {
    NOTIFYICONDATAW copy = nid_;
    if (!Shell_NotifyIconW(NIM_ADD, &copy)) return fail(lastSystemError());
    return {};
  }
  void deleteIcon() override {
    NOTIFYICONDATAW copy = nid_;
    Shell_NotifyIconW(NIM_DELETE, &copy);
  }
  void showBalloon(const std::u16string& title, const std::u16string& body) override {
    // A copy: nid_ is never written after start-up, so other threads need no lock.
    NOTIFYICONDATAW copy = nid_;
    copy.uFlags = NIF_INFO;
    copyInto(copy.szInfoTitle, title);
    copyInto(copy.szInfo, body);
    Shell_NotifyIconW(NIM_MODIFY, &copy);
  }
  void showMenu(const std::vector<MenuItem>& items) override {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (const auto& item : items) {
      if (item.id == 0) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING, item.id, widen(item.text).c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
    DestroyMenu(menu);
  }
  void postQuit() override { PostQuitMessage(0); }
  void startReAddTimer(std::chrono::milliseconds after) override {
    // WM_TIMER is not let through the message filter: no program of the user's can post it here.
    SetTimer(hwnd_, reAddTimerId, static_cast<UINT>(std::max<std::int64_t>(after.count(), USER_TIMER_MINIMUM)), nullptr);
  }
  void stopReAddTimer() override { KillTimer(hwnd_, reAddTimerId); }
  void postStop() override { PostMessageW(hwnd_, trayStopMessage, 0, 0); }
  std::optional<std::uint32_t> registerTaskbarCreated() override {
    const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
    if (msg == 0) return std::nullopt;
    // Explorer runs as the user, the agent as SYSTEM: its broadcast must pass the message filter.
    ChangeWindowMessageFilterEx(hwnd_, msg, MSGFLT_ALLOW, nullptr);
    return msg;
  }
  void runMessageLoop() override {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

 private:
  HWND hwnd_;
  NOTIFYICONDATAW nid_{};  // filled once here, only ever copied afterwards
};

}  // namespace

LoadedIcon loadTrayIcon(const std::string& path) {
  if (HANDLE h = LoadImageW(nullptr, widen(path).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE)) {
    return {static_cast<HICON>(h), true};
  }
  return {LoadIconW(nullptr, IDI_APPLICATION), false};
}

Result<void> ShellTrayPlatform::registerWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProcedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  const std::wstring name = widen(trayClassName);
  wc.lpszClassName = name.c_str();
  if (RegisterClassExW(&wc) == 0) return fail(lastSystemError());
  return {};
}

Result<std::unique_ptr<TrayWindow>> ShellTrayPlatform::createWindow(TrayCore& core) {
  const std::wstring name = widen(trayClassName);
  // An ordinary top-level window, never shown: a message-only window would miss "TaskbarCreated".
  HWND hwnd = CreateWindowExW(0, name.c_str(), name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return fail(lastSystemError());
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&core));
  // The shell's mouse messages come from Explorer, a process of the user. The menu's commands and the
  // stop message stay filtered: no program of the user can post Exit or stop to a SYSTEM window.
  ChangeWindowMessageFilterEx(hwnd, trayCallbackMessage, MSGFLT_ALLOW, nullptr);
  return std::make_unique<ShellWindow>(hwnd, loadTrayIcon(iconPath_).icon);
}

bool ShellTrayPlatform::waitForStopRequest(std::stop_token stop) { return wait_(std::move(stop)); }

std::string explorerPath() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
  // A result of MAX_PATH or more is the size needed, not a length, and 0 is a failure; both take
  // the fixed path. For C:\Windows n is 10, without the terminator.
  const std::string windows = n > 0 && n < MAX_PATH ? narrow(std::wstring_view(dir, n)) : "C:\\Windows";
  return fs::join(windows, "explorer.exe");
}

void platformRun(Host& host, const Config& config, bool preLogon, const StopWaiter& waitForStop) {
  if (preLogon) {
    // An empty stop token can never be triggered, so only a real stop request ends this wait.
    waitForStop({});
    return;
  }
  hideConsole();
  const std::string exeDir = fs::exeDir();
  ShellTrayPlatform platform(fs::join(exeDir, std::string(trayIconFile)), waitForStop);
  const std::string state = stateDir();
  // The callbacks hold their own copies of the folder names, but refer to host, which must
  // therefore outlive them.
  runTray(platform, TrayDeps{
                        .connected = [&host] { return host.connected(); },
                        .gateway = config.Gateway,
                        .confirmExit = [] { return confirmExit(systemMessageBoxes()); },
                        .markExited = [state] { return markExited(state); },
                        .openLogFolder =
                            [exeDir] { openLogFolder(consoleUserLauncher(), explorerPath(), fs::join(exeDir, "logs")); },
                    });
}

}  // namespace qva
