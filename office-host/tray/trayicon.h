#pragma once
// The notification-area icon as its window procedure sees it: the messages it answers, the menu, the
// status line and the balloon notices, over a small shell interface (Shell_NotifyIcon, menus, the
// message loop's quit) that the Windows build implements with a hidden window, the Linux build with
// its stand-in files, and tests with a fake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/threadcheck.h"
#include "base/utf8.h"
#include "desktop/notify.h"

namespace qva {

inline constexpr std::string_view trayTitle = "Quelmar Veraduz Azirer";
// Also the hidden window's title.
inline constexpr std::string_view trayClassName = "QuelmarVeraduzAzirerTray";
inline constexpr std::string_view trayIconFile = "quelmar-connect.ico";

// Window messages the tray answers (the Windows values; static_asserts in the Windows build tie them
// to the SDK).
inline constexpr std::uint32_t msgDestroy = 0x0002;         // WM_DESTROY
inline constexpr std::uint32_t msgCommand = 0x0111;         // WM_COMMAND
inline constexpr std::uint32_t msgTimer = 0x0113;           // WM_TIMER
inline constexpr std::uint32_t msgLeftDoubleClick = 0x0203; // WM_LBUTTONDBLCLK
inline constexpr std::uint32_t msgRightButtonUp = 0x0205;   // WM_RBUTTONUP
inline constexpr std::uint32_t trayCallbackMessage = 0x8001;  // WM_APP + 1: the icon's mouse messages
inline constexpr std::uint32_t trayStopMessage = 0x8002;      // WM_APP + 2: posted by the stop-signal task

inline constexpr std::uint16_t cmdStatus = 0xA001;
inline constexpr std::uint16_t cmdOpenLogFolder = 0xA002;
inline constexpr std::uint16_t cmdExit = 0xA003;

// The window's one timer: a re-add that "TaskbarCreated" asked for within reAddInterval of the last.
inline constexpr std::uintptr_t reAddTimerId = 1;
// Any program on the desktop can send "TaskbarCreated" (it passes the message filter on purpose): at
// most one NIM_ADD a second, however many arrive. The last of a burst is still answered, by the timer,
// so that a real restart of Explorer among them does not leave the notification area without the icon.
inline constexpr std::chrono::seconds reAddInterval{1};

// Fixed UTF-16 fields of the icon record, counted in units with their terminating NUL.
inline constexpr std::size_t tipUnits = 128;
inline constexpr std::size_t balloonTitleUnits = 64;
inline constexpr std::size_t balloonBodyUnits = 256;

// The text as it fits a field of `units` units with its NUL: cut to units - 1, one less when the cut
// would keep the high half of a surrogate pair. Empty when the text holds a NUL (such a text is never
// written).
std::optional<std::u16string> utf16Fit(std::string_view text, std::size_t units);

// Writes the fitted text and its NUL to the start of buffer; a text with a NUL leaves the buffer as it
// was. Returns whether it wrote.
bool utf16Into(char16_t* buffer, std::size_t units, std::string_view text);

// "Connected to <gateway>" or "Not connected — retrying…".
std::string statusText(bool connected, std::string_view gateway);

struct MenuItem {
  std::uint16_t id = 0;  // 0 for a separator
  std::string text;      // empty for a separator
  bool operator==(const MenuItem&) const = default;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;
  // NIM_ADD with the icon record; the error carries the system's number.
  virtual Result<void> addIcon() = 0;
  virtual void deleteIcon() = 0;
  // NIM_MODIFY with a copy of the record carrying only the balloon; any thread. The texts are fitted.
  virtual void showBalloon(const std::u16string& title, const std::u16string& body) = 0;
  // Shows the pop-up menu at the pointer; the chosen item comes back as a command message.
  virtual void showMenu(const std::vector<MenuItem>& items) = 0;
  // Ends the message loop.
  virtual void postQuit() = 0;
  // Arms the re-add timer (reAddTimerId) to fire once after `after`, or stops it; a stopped timer may
  // still have one message on its way.
  virtual void startReAddTimer(std::chrono::milliseconds after) = 0;
  virtual void stopReAddTimer() = 0;
};

// What the tray asks of the rest of the agent.
struct TrayDeps {
  std::function<bool()> connected;  // the signaling host's connection state
  std::string gateway;
  std::function<bool()> confirmExit;             // true only when the person answered Yes
  std::function<Result<void>()> markExited;      // the marker that keeps the service from restarting us
  std::function<void()> openLogFolder;           // as the person at the console, never as this process
  Clock* clock = &steadyClock();                 // paces the re-adds that "TaskbarCreated" asks for
};

class TrayCore final : public DesktopNotifier {
 public:
  explicit TrayCore(TrayDeps deps) : deps_(std::move(deps)) {}

  // The shell that messages act on; until then every message goes to the default window procedure
  // (those of the window's creation among them). Main thread only.
  void attach(TrayShell& shell);

  // The window procedure's work: the result for a message the tray answers, nothing for one the
  // default window procedure should see. Main thread only.
  std::optional<std::intptr_t> handle(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);

  // The registered "TaskbarCreated" message; until it is set, no message number is taken for it.
  void setTaskbarCreated(std::uint32_t msg);

  // Adds the icon and logs the outcome. Main thread only.
  void addIcon();

  // A notice at the icon; any thread. After detach() it goes nowhere.
  void balloon(std::string_view title, std::string_view body);
  void notify(std::string_view title, std::string_view body) override { balloon(title, body); }

  // The menu, its status line made afresh.
  std::vector<MenuItem> menu() const;
  std::string statusText() const;

  // The shell is going away: later balloons go nowhere.
  void detach();

 private:
  void command(std::uint16_t id);
  void exit();
  // "TaskbarCreated": add again now, or once the interval since the last add is over.
  void taskbarCreated();
  // NIM_ADD again, logged only where a run of failures starts or ends.
  void reAdd();

  TrayDeps deps_;
  ThreadOwner mainThread_;                  // the window's thread
  std::optional<std::uint32_t> taskbarCreated_;  // main thread only
  // Main thread only: when the icon was last added (or tried), whether that failed, and whether the
  // re-add timer is armed.
  std::optional<Clock::time_point> lastAdd_;
  bool lastAddFailed_ = false;
  bool reAddPending_ = false;
  std::mutex shellMu_;                      // guards shell_ against detach() while a balloon is shown
  TrayShell* shell_ = nullptr;
};

}  // namespace qva
