// GDI capture of a window of ours, on Wine's screen under Xvfb (or a real desktop).

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "screen/capture.h"

namespace qva {
namespace {

constexpr COLORREF fillColour = RGB(200, 30, 60);
constexpr Rect windowRect{100, 100, 240, 160};
// What the window paints; a test may change it and repaint.
COLORREF paintColour = fillColour;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    HBRUSH brush = CreateSolidBrush(paintColour);
    FillRect(dc, &ps.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

bool isFill(const ImageView& v, int x, int y) {
  const std::uint8_t* p = v.pixels + static_cast<std::size_t>(y) * v.stride + static_cast<std::size_t>(x) * 4;
  return p[0] == GetBValue(fillColour) && p[1] == GetGValue(fillColour) && p[2] == GetRValue(fillColour) && p[3] == 255;
}

// A borderless top-most window filled with one colour, shown at windowRect.
class SolidWindow : public ::testing::Test {
 protected:
  HWND hwnd = nullptr;
  std::unique_ptr<ScreenCapturer> capturer = newScreenCapturer();

  void SetUp() override {
    paintColour = fillColour;
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QvaCaptureTestWindow";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"capture test", WS_POPUP | WS_VISIBLE,
                           windowRect.x, windowRect.y, windowRect.w, windowRect.h, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd, nullptr);
    UpdateWindow(hwnd);
    // The window reaches the X server asynchronously: wait until its middle shows, at most five seconds.
    for (int i = 0; i < 100; ++i) {
      pumpMessages();
      auto probe = capturer->capture(Rect{windowRect.x + windowRect.w / 2, windowRect.y + windowRect.h / 2, 1, 1});
      if (probe && isFill(*probe, 0, 0)) return;
      Sleep(50);
    }
  }
  void TearDown() override {
    if (hwnd) DestroyWindow(hwnd);
    pumpMessages();
  }
};

TEST_F(SolidWindow, CapturesTheWindowsPixelsOpaque) {
  auto image = capturer->capture(Rect{120, 130, 100, 80});
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->width, 100);
  ASSERT_EQ(image->height, 80);
  ASSERT_EQ(image->stride, 400u);
  int wrong = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) wrong += !isFill(*image, x, y);
  EXPECT_EQ(wrong, 0);
}

TEST_F(SolidWindow, CapturesAtDesktopCoordinatesAcrossTheWindowsEdge) {
  // From 20 pixels above and left of the window: the window starts at (20, 20) of the capture.
  auto image = capturer->capture(Rect{windowRect.x - 20, windowRect.y - 20, 60, 60});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_TRUE(isFill(*image, 20, 20));
  EXPECT_TRUE(isFill(*image, 59, 59));
  EXPECT_FALSE(isFill(*image, 19, 30));
  EXPECT_FALSE(isFill(*image, 30, 19));
  // Alpha is 255 outside the window too.
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) ASSERT_EQ(image->pixels[y * image->stride + x * 4 + 3], 255) << x << "," << y;
}

TEST_F(SolidWindow, ThePreviousCaptureStaysValidUntilTheOneAfterNext) {
  const Rect r{130, 140, 64, 32};
  auto first = capturer->capture(r);
  ASSERT_TRUE(first);
  ASSERT_TRUE(isFill(*first, 0, 0));
  const std::vector<std::uint8_t> firstBytes(first->pixels, first->pixels + first->stride * first->height);
  // The window turns green; a second capturer waits until the screen shows it.
  paintColour = RGB(0, 160, 0);
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
  auto probe = newScreenCapturer();
  for (int i = 0; i < 100; ++i) {
    pumpMessages();
    auto p = probe->capture(r);
    ASSERT_TRUE(p);
    if (p->pixels[1] == 160) break;
    Sleep(50);
  }
  auto second = capturer->capture(r);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::vector<std::uint8_t>(second->pixels, second->pixels + 4), (std::vector<std::uint8_t>{0, 160, 0, 255}));
  EXPECT_NE(second->pixels, first->pixels);
  // The first capture is untouched by the second.
  EXPECT_EQ(std::vector<std::uint8_t>(first->pixels, first->pixels + first->stride * first->height), firstBytes);
  // The third reuses the first one's buffer.
  auto third = capturer->capture(r);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pixels, first->pixels);
}

TEST(GdiCapture, RefusesEmptyRectangles) {
  auto capturer = newScreenCapturer();
  for (const Rect& r : {Rect{0, 0, 0, 10}, Rect{0, 0, 10, -1}}) {
    auto image = capturer->capture(r);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "capture: empty rectangle");
  }
}

}  // namespace
}  // namespace qva
