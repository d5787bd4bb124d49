/*
 * Checks the pointer mapping from the outside in: whole mouse records through mouseEventDisplay,
 * and pointerSpace, absoluteCoordinate, truncateToInt32 and unionOf on their own. FakeDisplays
 * supplies the display rectangles and the system's virtual screen, and counts the calls for the
 * latter. Expected coordinates are mostly literals, so a change in rounding shows up.
 */
#include "input/mousemap.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/fakedisplays.h"
#include "input/testprint.h"

namespace qva::input {

namespace {

using qva::testing::FakeDisplays;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr int intMax = std::numeric_limits<int>::max();
constexpr int intMin = std::numeric_limits<int>::min();


const Rect fullHD{0, 0, 1920, 1080};
const Rect sxga{1920, 0, 1280, 1024};

struct Point {
  double x, y;
  std::int32_t X, Y;
};

// The centre of display 1 shows the arithmetic: 0.5 * 1279 + 1920 is pixel 2559.5, and 2559.5 *
// 65535 / 3199 is about 52434.1, cut to 52434. Vertically the desktop's 1080 rows count, so the
// last row of the shorter display, 1023, gives 62133 and not 65535.
TEST(MouseMap, FractionsOfTheStreamedDisplayReachItsFirstAndLastPixel) {
  struct Case {
    const char* name;
    std::vector<Rect> displays;
    int index;
    std::vector<Point> points;
  } cases[] = {
      {"one display",
       {fullHD},
       0,
       {{0, 0, 0, 0}, {0.5, 0.5, 32767, 32767}, {1, 1, 65535, 65535}, {0.25, 1, 16383, 65535}}},
      // Scaling before dividing keeps the last pixel at 65535; dividing first gives 65534 here.
      {"one 1680 x 1050 display", {{0, 0, 1680, 1050}}, 0, {{1, 1, 65535, 65535}}},
      // The desktop is 3200 x 1080; display 1 starts at pixel 1920 and is 1024 tall.
      {"second of two side by side",
       {fullHD, sxga},
       1,
       {{0, 0, 39333, 0}, {1, 1, 65535, 62133}, {0.5, 0.5, 52434, 31066}}},
      {"first of two side by side", {fullHD, sxga}, 0, {{0, 0, 0, 0}, {1, 1, 39312, 65535}}},
      // A display left of the primary one gives the desktop a negative origin.
      {"right of a display at negative x", {{-1280, 0, 1280, 1024}, fullHD}, 1, {{0, 0, 26222, 0}, {1, 1, 65535, 65535}}},
      {"index below range means display 0", {fullHD, sxga}, -1, {{0, 0, 0, 0}, {1, 1, 39312, 65535}}},
      {"index above range means display 0", {fullHD, sxga}, 2, {{1, 0, 39312, 0}}},
  };
  for (const auto& c : cases) {
    FakeDisplays displays(c.displays);
    for (const Point& p : c.points) {
      WinInput r = mouseEventDisplay(mouseMove, c.index, p.x, p.y, displays);
      EXPECT_EQ(r, mouseRecord(p.X, p.Y, 0, mouseMove | mouseAbsolute | mouseVirtualDesk))
          << c.name << " at (" << p.x << ", " << p.y << ")";
    }
    EXPECT_EQ(displays.virtualScreenCalls, 0) << c.name << ": the displays alone define the desktop";
  }
}

// Display 1 starts at 1920 and ends above the desktop's bottom, so clamping to the desktop instead
// of the display would be noticed.
TEST(MouseMap, FractionsOutsideTheDisplayAreHeldAtItsEdges) {
  FakeDisplays displays({fullHD, sxga});
  struct Case {
    double given, actsAs;
  } cases[] = {{-0.2, 0}, {7, 1}, {-inf, 0}, {inf, 1}, {nan, 0}, {1e308, 1}, {-1e308, 0}, {1.0000001, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(mouseEventDisplay(mouseMove, 1, c.given, c.given, displays),
              mouseEventDisplay(mouseMove, 1, c.actsAs, c.actsAs, displays))
        << c.given;
  }
}

TEST(MouseMap, FlagsAreKeptAndMadeAbsoluteOverTheVirtualDesktop) {
  FakeDisplays displays({fullHD});
  // The 0u entry shows that the two flags are added even when the caller passes none.
  for (std::uint32_t flags : {mouseMove, mouseLeftDown, mouseRightUp, mouseMiddleDown, 0u}) {
    WinInput r = mouseEventDisplay(flags, 0, 1, 1, displays);
    ASSERT_EQ(r.inputType, inputMouse);
    // The bits are spelled out, 0x8000 for absolute and 0x4000 for the virtual desktop, so a wrong
    // constant would fail here.
    EXPECT_EQ(r.mi.dwFlags, flags | 0x8000u | 0x4000u) << flags;
    EXPECT_EQ(r.mi.mouseData, 0u);
  }
}

// In want the display comes first and the desktop second. For the display with width but no
// height, the flat union sends the code to the system, which has no size either, so the desktop
// takes both axes from the display and keeps its 800.
TEST(MouseMap, DesktopFallsBackToTheSystemThenToTheDisplay) {
  struct Case {
    const char* name;
    std::vector<Rect> displays;
    Rect system;
    int index;
    PointerSpace want;
    bool asksSystem;
  } cases[] = {
      {"union of the displays", {fullHD, sxga}, {9, 9, 9, 9}, 1, {sxga, {0, 0, 3200, 1080}}, false},
      {"displays of no width: the system's virtual screen",
       {{0, 0, 0, 1080}},
       {-100, 0, 2000, 1000},
       0,
       // The display has no width of its own and spans the desktop across.
       {{-100, 0, 2000, 1080}, {-100, 0, 2000, 1000}},
       true},
      {"none reported: the system's virtual screen spans the pointer",
       {},
       {-100, 0, 2000, 1000},
       0,
       {{-100, 0, 2000, 1000}, {-100, 0, 2000, 1000}},
       true},
      {"system without a size either: the display itself",
       {{0, 0, 800, 0}},
       {0, 0, 0, 0},
       0,
       {{0, 0, 800, 0}, {0, 0, 800, 0}},
       true},
      {"nothing anywhere", {}, {}, 0, {{0, 0, 0, 0}, {0, 0, 0, 0}}, true},
  };
  for (const auto& c : cases) {
    FakeDisplays displays(c.displays, c.system);
    EXPECT_EQ(pointerSpace(c.index, displays), c.want) << c.name;
    EXPECT_EQ(displays.virtualScreenCalls > 0, c.asksSystem) << c.name;
  }
}

TEST(MouseMap, WithoutDisplaysTheFractionSpansTheSystemsVirtualScreen) {
  FakeDisplays displays({}, {-100, 0, 2000, 1000});
  // Display and desktop are the same rectangle here, so the origin -100 cancels out: 0.5 * 1999 is
  // 999.5, and 999.5 * 65535 / 1999 is 32767.5, cut to 32767.
  EXPECT_EQ(mouseEventDisplay(mouseMove, 0, 0.5, 1, displays), mouseRecord(32767, 65535, 0, 0xC001));
  EXPECT_EQ(mouseEventDisplay(mouseMove, 0, 0, 0, displays), mouseRecord(0, 0, 0, 0xC001));
}

// Desktop sizes of 1 or less return 0 before the division by desktopSize - 1. The one-pixel
// display at 10 in an 11-pixel desktop gives 10 * 65535 / 10. With two pixels the divisor is 1, so
// the far origins give results well beyond 32 bits that have to be held at the limits.
TEST(MouseMap, DegenerateSizesGiveZeroAndHugeOnesStayInRange) {
  struct Case {
    const char* name;
    double f;
    int origin, size, desktopOrigin, desktopSize;
    std::int32_t want;
  } cases[] = {
      {"desktop one pixel wide", 1, 0, 1, 0, 1, 0},
      {"desktop of no width", 1, 0, 0, 0, 0, 0},
      {"negative desktop", 1, 0, 100, 0, -5, 0},
      {"display one pixel wide", 1, 10, 1, 0, 11, 65535},
      {"display far beyond a two-pixel desktop", 1, intMax, intMax, intMin, 2, std::numeric_limits<std::int32_t>::max()},
      {"display far before a two-pixel desktop", 0, intMin, 1, intMax, 2, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(absoluteCoordinate(c.f, c.origin, c.size, c.desktopOrigin, c.desktopSize), c.want) << c.name;
}

// -0.9 gives 0 and -120.7 gives -120, where rounding down would give -1 and -121.
TEST(MouseMap, TruncationGoesTowardZeroAndHoldsAtTheEnds) {
  struct Case {
    double v;
    std::int32_t want;
  } cases[] = {{32767.5, 32767}, {-120.7, -120}, {120.7, 120}, {-0.9, 0}, {2147483647.9, 2147483647},
               {1e300, 2147483647}, {-1e300, -2147483647 - 1}, {inf, 2147483647}, {-inf, -2147483647 - 1}, {nan, 0}};
  for (const auto& c : cases) EXPECT_EQ(truncateToInt32(c.v), c.want) << c.v;
}

// The gap case takes its right edge and top from one rectangle and its bottom from the other: from
// -300 to 100 is 400 tall. In the last case the right edge lies beyond int while the width does
// not, so the sum has to be taken in 64 bits.
TEST(MouseMap, UnionIsTheBoundingBoxWithoutOverflow) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    Rect want;
  } cases[] = {
      {"none", {}, {0, 0, 0, 0}},
      {"one", {{-800, 100, 800, 600}}, {-800, 100, 800, 600}},
      {"side by side, different heights", {fullHD, sxga}, {0, 0, 3200, 1080}},
      {"stacked with a gap", {{0, 0, 100, 100}, {200, -300, 50, 50}}, {0, -300, 250, 400}},
      {"spanning all of int", {{intMin, intMin, 10, 10}, {intMax - 10, intMax - 10, 10, 10}}, {intMin, intMin, intMax, intMax}},
      {"edge beyond int", {{intMax, 0, intMax, 1}}, {intMax, 0, intMax, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(unionOf(c.rects), c.want) << c.name;
}

}  // namespace
}  // namespace qva::input
