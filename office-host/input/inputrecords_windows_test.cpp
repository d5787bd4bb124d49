#include <windows.h>

#include <cstring>

#include <gtest/gtest.h>

#include "input/injector.h"
#include "input/inputrecords.h"
#include "input/mousemap.h"

namespace qva::input {
namespace {

TEST(InputRecordsWindows, RecordsReadBackThroughTheSdkType) {
  const WinInput records[] = {
      mouseRecord(-7, 65535, static_cast<std::uint32_t>(-120), MOUSEEVENTF_WHEEL),
      keyRecord(VK_CONTROL, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP),
      mouseRecord(39333, 12, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK),
  };
  INPUT sys[3];
  std::memset(static_cast<void*>(sys), 0xAB, sizeof sys);  // stray bytes must all be overwritten
  toSystemInputs(records, sys);

  EXPECT_EQ(sizeof(INPUT), 40u);
  EXPECT_EQ(sys[0].type, static_cast<DWORD>(INPUT_MOUSE));
  EXPECT_EQ(sys[0].mi.dx, -7);
  EXPECT_EQ(sys[0].mi.dy, 65535);
  EXPECT_EQ(static_cast<LONG>(sys[0].mi.mouseData), -120);
  EXPECT_EQ(sys[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));
  EXPECT_EQ(sys[0].mi.time, 0u);
  EXPECT_EQ(sys[0].mi.dwExtraInfo, 0u);

  EXPECT_EQ(sys[1].type, static_cast<DWORD>(INPUT_KEYBOARD));
  EXPECT_EQ(sys[1].ki.wVk, VK_CONTROL);
  EXPECT_EQ(sys[1].ki.wScan, 0);
  EXPECT_EQ(sys[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP));
  EXPECT_EQ(sys[1].ki.time, 0u);
  EXPECT_EQ(sys[1].ki.dwExtraInfo, 0u);

  EXPECT_EQ(sys[2].mi.dx, 39333);
  EXPECT_EQ(sys[2].mi.dy, 12);

  // Padding and the unused tail of the keyboard union are zero, as SendInput expects.
  const auto* bytes = reinterpret_cast<const unsigned char*>(sys);
  for (std::size_t i : {4u, 5u, 6u, 7u, 44u, 45u, 46u, 47u, 72u, 79u}) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

// The real path: records built here, handed to SendInput, move the system's pointer to the pixel
// the fraction names. Wine maps absolute coordinates as Windows does, to within a pixel.
TEST(InputRecordsWindows, SendInputPlacesThePointerOnTheStreamedDisplay) {
  auto displays = systemDisplays();
  auto sink = systemInputSink();
  const std::vector<Rect> bounds = displays->bounds();
  ASSERT_FALSE(bounds.empty());
  const Rect d = bounds[0];
  struct Case {
    double x, y;
  } cases[] = {{0.5, 0.5}, {0, 0}, {1, 1}, {0.25, 0.75}};
  for (const auto& c : cases) {
    injectInput({.T = "mm", .X = c.x, .Y = c.y}, 0, *displays, *sink);
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_NEAR(p.x, d.x + c.x * (d.w - 1), 1.0) << c.x << "," << c.y;
    EXPECT_NEAR(p.y, d.y + c.y * (d.h - 1), 1.0) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace qva::input
