#include "tray/tray_windows.h"

#include <commctrl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/logger.h"
#include "base/wide.h"
#include "resources/tray_icon.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"
#include "base/stopwait.h"

namespace qva {
namespace {

TEST(LoadTrayIcon, TheFileElseTheStandardApplicationIcon) {
  testing::TempDir tmp;
  const LoadedIcon missing = loadTrayIcon(tmp.file("quelmar-connect.ico"));
  EXPECT_FALSE(missing.fromFile);
  EXPECT_EQ(missing.icon, LoadIconW(nullptr, IDI_APPLICATION));

  ASSERT_TRUE(fs::writeFile(tmp.file("quelmar-connect.ico"),
                            std::string_view(reinterpret_cast<const char*>(trayIconICO.data()), trayIconICO.size())));
  const LoadedIcon ours = loadTrayIcon(tmp.file("quelmar-connect.ico"));
  EXPECT_TRUE(ours.fromFile);
  EXPECT_NE(ours.icon, nullptr);

  ASSERT_TRUE(fs::writeFile(tmp.file("broken.ico"), "not an icon"));
  EXPECT_FALSE(loadTrayIcon(tmp.file("broken.ico")).fromFile);
}

// The tray on a real hidden window and message loop, on a thread of its own as on the agent's main
// thread. Under Wine without an explorer desktop the icon cannot be added; either outcome is logged.
class RealTray : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setPrefix(std::string(log::programPrefix));
    log::setDestinations({logs});
  }
  void TearDown() override { log::setDestinations({}); }

  void start(bool answer) {
    tray = std::jthread([this, answer] {
      ShellTrayPlatform platform(tmp.file("quelmar-connect.ico"), [this](std::stop_token stop) {
        std::unique_lock lock(mu);
        qva::wait(cv, lock, stop, [this] { return stopRequested; });
        return stopRequested;
      });
      runTray(platform, TrayDeps{
                            .connected = [] { return false; },
                            .gateway = "gw",
                            .confirmExit = [answer] { return answer; },
                            .markExited =
                                [this]() -> Result<void> {
                              ++marked;
                              return {};
                            },
                        });
      ended = true;
    });
  }
  HWND window() {
    const std::wstring name = widen(trayClassName);
    for (int i = 0; i < 200; ++i) {
      if (HWND w = FindWindowW(name.c_str(), name.c_str())) return w;
      Sleep(50);
    }
    return nullptr;
  }
  bool waitEnded() {
    for (int i = 0; i < 200 && !ended; ++i) Sleep(50);
    return ended;
  }
  // The loop sets the hook just after it logs the icon's outcome: a notice is tried until it is taken.
  static bool notifyOnceHooked(const std::string& title, const std::string& body) {
    for (int i = 0; i < 200; ++i) {
      if (notifyDesktop(title, body)) return true;
      Sleep(50);
    }
    return false;
  }
  // Either line, and which one it was (Wine adds the icon only with an explorer desktop).
  bool iconOutcomeLogged() {
    const bool added = logs->waitForPart("tray: icon added");
    const bool failed = !logs->linesWith("tray: Shell_NotifyIcon(NIM_ADD) failed").empty();
    for (const auto& line : logs->linesWith("tray: ")) std::fprintf(stderr, "logged: %s\n", line.c_str());
    return added != failed;
  }

  testing::TempDir tmp;
  std::shared_ptr<testing::LogCapture> logs = std::make_shared<testing::LogCapture>();
  std::mutex mu;
  std::condition_variable_any cv;
  bool stopRequested = false;  // guarded by mu
  std::atomic<int> marked{0};
  std::atomic<bool> ended{false};
  std::jthread tray;
};

TEST_F(RealTray, ExitConfirmedWritesTheMarkerAndEndsTheLoop) {
  start(true);
  HWND w = window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(iconOutcomeLogged());
  EXPECT_TRUE(notifyOnceHooked("File received", "a.txt")) << "the hook is set while the loop runs";
  PostMessageW(w, WM_COMMAND, cmdExit, 0);
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(logs->waitFor(
      "tray: exited by the person at this computer; off until started from the Start menu or a restart"));
  EXPECT_FALSE(notifyDesktop("File received", "b.txt")) << "cleared after the loop";
}

// A visible balloon of the shell's (Wine's explorer draws a notice as a balloon tooltip of its own).
bool balloonShown() {
  struct Found {
    bool shown = false;
  } found;
  EnumWindows(
      [](HWND w, LPARAM extra) -> BOOL {
        wchar_t cls[32] = {};
        if (GetClassNameW(w, cls, 32) > 0 && std::wstring_view(cls) == L"tooltips_class32" && IsWindowVisible(w) &&
            (GetWindowLongW(w, GWL_STYLE) & TTS_BALLOON) != 0) {
          reinterpret_cast<Found*>(extra)->shown = true;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.shown;
}

TEST_F(RealTray, ANoticeShowsTheShellsBalloon) {
  start(false);
  ASSERT_NE(window(), nullptr);
  ASSERT_TRUE(logs->waitForPart("tray: icon added")) << "the shell took the icon";
  EXPECT_FALSE(balloonShown());
  EXPECT_TRUE(notifyOnceHooked("File received", "report.pdf was saved on the Desktop"));
  bool shown = false;
  for (int i = 0; i < 200 && !(shown = balloonShown()); ++i) Sleep(50);
  EXPECT_TRUE(shown) << "no balloon within 10 s";
  {
    std::lock_guard lock(mu);
    stopRequested = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitEnded());
}

// Any program on the desktop can send "TaskbarCreated". Wine's shell refuses a second NIM_ADD of an icon
// it has, so each re-add of the flood fails: one line starts that run of failures. When the icon is
// then really gone (removed here, as an Explorer restart loses it), the next message brings it back.
TEST_F(RealTray, AFloodOfTaskbarCreatedLeavesAFewLinesAndTheIconComesBack) {
  start(false);
  HWND w = window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(logs->waitForPart("tray: icon added")) << "the shell took the icon";
  const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(taskbarCreated, 0u);
  const DWORD began = GetTickCount();
  // Sent, not posted: when the last returns, the window procedure has seen all of them.
  for (int i = 0; i < 3000; ++i) SendMessageW(w, taskbarCreated, 0, 0);
  const DWORD took = GetTickCount() - began;

  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  SendMessageW(w, taskbarCreated, 0, 0);
  bool back = false;
  for (int i = 0; i < 100 && !(back = logs->linesWith("tray: icon added").size() == 2); ++i) Sleep(50);
  const auto iconLines = [this] {
    std::vector<std::string> out;
    for (const auto& line : logs->linesWith("tray: "))
      if (line.find("icon added") != std::string::npos || line.find("NIM_ADD") != std::string::npos) out.push_back(line);
    return out;
  };
  std::fprintf(stderr, "measured: 3000 TaskbarCreated sent in %lu ms; icon lines logged: %zu\n", took, iconLines().size());
  EXPECT_TRUE(back) << "the icon was not added again within 5 s";
  // The shell's own number for the refusal (Wine's is E_FAIL) is not this test's business.
  const auto lines = iconLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tray: icon added");
  EXPECT_TRUE(lines[1].starts_with("tray: Shell_NotifyIcon(NIM_ADD) failed (err ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(") \u2014 no icon in the notification area")) << lines[1];
  EXPECT_EQ(lines[2], "tray: icon added");
  {
    std::lock_guard lock(mu);
    stopRequested = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitEnded());
}

TEST_F(RealTray, ExitAnsweredNoKeepsItRunningUntilTheStopSignal) {
  start(false);
  HWND w = window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(iconOutcomeLogged());
  // Sent, not posted: when it returns, the command has been handled.
  SendMessageW(w, WM_COMMAND, cmdExit, 0);
  SendMessageW(w, WM_COMMAND, cmdStatus, 0);
  EXPECT_FALSE(ended);
  EXPECT_EQ(marked, 0);
  {
    std::lock_guard lock(mu);
    stopRequested = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitEnded()) << "the stop signal posts the stop message";
  EXPECT_EQ(marked, 0);
}

}  // namespace
}  // namespace qva
