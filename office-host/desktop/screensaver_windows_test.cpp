#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "desktop/screensaver.h"

namespace qva {
namespace {

// Measured under Wine 8: a "Screen-saver" desktop can be made and a thread of its own can put a visible
// and a hidden window on it, but EnumDesktopWindows called from a thread of another desktop lists none
// of that desktop's windows, and IsWindowVisible reports the visible one as hidden there. Which windows
// get closed is therefore shown through a fake enumerator (screensaver_test.cpp); here the real calls
// show that the screen saver's desktop is the only one ever touched.

std::vector<HWND> closeRequests;

LRESULT CALLBACK recordClose(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    closeRequests.push_back(w);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// A visible window of the test's own desktop, which must never be asked to close.
class OwnWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    closeRequests.clear();
    WNDCLASSW cls{};
    cls.lpfnWndProc = recordClose;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"QvaScreenSaverTest";
    RegisterClassW(&cls);
    window = CreateWindowExW(0, cls.lpszClassName, L"ours", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                             nullptr, cls.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(IsWindowVisible(window));
  }
  void TearDown() override { DestroyWindow(window); }
  // Handles what was posted to this thread's windows.
  void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  HWND window = nullptr;
};

TEST_F(OwnWindow, WithoutAScreenSaverDesktopItFailsAndClosesNothingElse) {
  auto got = dismissScreenSaver();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("OpenDesktop(Screen-saver): ")) << got.error().message();
  pump();
  EXPECT_TRUE(closeRequests.empty());
}

TEST_F(OwnWindow, WithAScreenSaverDesktopOnlyThatDesktopIsTouched) {
  HDESK desk = CreateDesktopW(L"Screen-saver", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(desk, nullptr) << GetLastError();
  auto got = dismissScreenSaver();
  EXPECT_TRUE(got) << got.error().message();
  pump();
  EXPECT_TRUE(closeRequests.empty()) << "a window of our own desktop was asked to close";
  CloseDesktop(desk);
}

}  // namespace
}  // namespace qva
