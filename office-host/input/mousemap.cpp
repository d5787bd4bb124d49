/*
 * Turns a fraction of a display into a mouse record: pointerSpace settles the display and desktop
 * rectangles, absoluteCoordinate converts one axis at a time, and mouseRecord receives the pair.
 * mouseEventDisplay runs the whole path and asks for the displays on each call, while mouseEventIn
 * starts from rectangles the caller already holds. Nothing is kept between calls.
 */
#include "input/mousemap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qva::input {
namespace {

// The full scale of Windows' absolute coordinates.
constexpr double absoluteMax = 65535.0;

int clampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

std::int32_t truncateToInt32(double v) {
  // std::clamp would let NaN through, and casting NaN or an out-of-range double to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

Rect unionOf(std::span<const Rect> rects) {
  if (rects.empty()) return {};
  std::int64_t left = rects[0].x, top = rects[0].y;
  std::int64_t right = left + rects[0].w, bottom = top + rects[0].h;
  for (const Rect& r : rects) {
    left = std::min<std::int64_t>(left, r.x);
    top = std::min<std::int64_t>(top, r.y);
    right = std::max<std::int64_t>(right, std::int64_t{r.x} + r.w);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{r.y} + r.h);
  }
  // A span can exceed int though its edges fit: from the lowest int to the highest it is
  // 4294967295, held at 2147483647.
  return Rect{clampToInt(left), clampToInt(top), clampToInt(right - left), clampToInt(bottom - top)};
}

PointerSpace pointerSpace(int index, Displays& displays) {
  std::vector<Rect> all = displays.bounds();
  // No display reported: display 0 is then empty, and the desktop comes from the system below.
  Rect d = displayAt(all, index).value_or(Rect{});

  Rect v = unionOf(all);
  // One missing dimension is enough to discard the union's position and size on both axes; the
  // next two lines then repair one axis at a time.
  if (v.w <= 0 || v.h <= 0) v = displays.virtualScreen();
  if (v.w <= 0) v.x = d.x, v.w = d.w;
  if (v.h <= 0) v.y = d.y, v.h = d.h;

  // Without a size of its own the display cannot place a fraction; the desktop's span can.
  if (d.w <= 0) d.x = v.x, d.w = v.w;
  if (d.h <= 0) d.y = v.y, d.h = v.h;
  return PointerSpace{d, v};
}

std::int32_t absoluteCoordinate(double f, int origin, int size, int desktopOrigin, int desktopSize) {
  if (desktopSize <= 1) return 0;
  f = f > 0 ? std::min(f, 1.0) : 0.0;  // also turns NaN into 0
  // Counting to size - 1 puts fraction 1 on the last pixel: a 1280-wide display at 1920 gives
  // 3199, the end of a 3200-wide desktop at 0.
  const double pixel = f * (static_cast<double>(size) - 1) + static_cast<double>(origin) - static_cast<double>(desktopOrigin);
  return truncateToInt32(pixel * absoluteMax / (static_cast<double>(desktopSize) - 1));
}

WinInput mouseEventIn(std::uint32_t flags, const PointerSpace& s, double x, double y) {
  return mouseRecord(absoluteCoordinate(x, s.display.x, s.display.w, s.desktop.x, s.desktop.w),
                     absoluteCoordinate(y, s.display.y, s.display.h, s.desktop.y, s.desktop.h), 0,
                     flags | mouseAbsolute | mouseVirtualDesk);
}

WinInput mouseEventDisplay(std::uint32_t flags, int index, double x, double y, Displays& displays) {
  return mouseEventIn(flags, pointerSpace(index, displays), x, y);
}

}  // namespace qva::input
