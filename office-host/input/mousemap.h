#pragma once
// Pointer positions from the viewer, fractions of the streamed display, to the absolute
// 0..65535 coordinates that Windows spreads over the whole virtual desktop.

#include <cstdint>
#include <span>

#include "input/inputrecords.h"
#include "screen/displays.h"

namespace qva::input {

// The bounding box of the rectangles; (0, 0, 0, 0) for none. Sums are taken in 64 bits and the
// result is held within the range of int, so no set of rectangles overflows.
Rect unionOf(std::span<const Rect> rects);

// Where a pointer event lands: the streamed display and the virtual desktop it belongs to.
struct PointerSpace {
  Rect display;
  Rect desktop;
  bool operator==(const PointerSpace&) const = default;
};

// The display `index` (out of range means display 0) and the virtual desktop: the union of all
// displays, else the system's virtual screen, else the display itself. A display without a size
// of its own (the system reported none) stands for the whole desktop on that axis.
PointerSpace pointerSpace(int index, Displays& displays);

// The absolute coordinate, on one axis, of the fraction `f` of a display at `origin` of `size`
// pixels, in a desktop at `desktopOrigin` of `desktopSize` pixels. f is clamped into [0, 1]
// (NaN counts as 0); the result is truncated toward zero and held within the 32-bit range.
std::int32_t absoluteCoordinate(double f, int origin, int size, int desktopOrigin, int desktopSize);

// v truncated toward zero, held within the signed 32-bit range; NaN gives 0.
std::int32_t truncateToInt32(double v);

// A mouse record at the fraction (x, y) of the space's display, with flags | ABSOLUTE | VIRTUALDESK.
WinInput mouseEventIn(std::uint32_t flags, const PointerSpace& space, double x, double y);

// The same for display `index` of the machine's displays as they are now.
WinInput mouseEventDisplay(std::uint32_t flags, int index, double x, double y, Displays& displays);

}  // namespace qva::input
