#pragma once
// Capture of the virtual desktop, and the display functions the session uses: sizes, bounds, and the
// image or JPEG of one display.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "screen/displays.h"
#include "screen/jpeg.h"
#include "screen/tiles.h"

namespace qva {

// Captures rectangles of the virtual desktop. Pixels are B,G,R,A bytes (alpha 255), rows `stride` apart.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Captures r (virtual-desktop coordinates) into one of two buffers the capturer owns, alternating, so the
  // previous capture stays valid while the next is compared with it: a view is valid until the capture
  // after next on the same capturer. No allocation while the size stays the same.
  virtual Result<ImageView> capture(const Rect& r) = 0;
};

// GDI on Windows; on Linux the virtual screen of the development build.
std::unique_ptr<ScreenCapturer> newScreenCapturer();

#ifndef _WIN32
// The virtual screen: the scene described by the file "screen" in `dir` (see virtualscreen.h), read again
// when that file or an image it names changes; without the file, defaultScreenScene(). `nowMs` is the
// scene's clock.
std::unique_ptr<ScreenCapturer> newVirtualScreenCapturer(std::string dir, std::function<std::int64_t()> nowMs);
#endif

// One display's size, as the session announces it.
struct DisplayDim {
  int w = 0;
  int h = 0;
  bool operator==(const DisplayDim&) const = default;
};

// The sizes of the active displays, in the system's order.
std::vector<DisplayDim> displayDims(Displays& displays);

// The bounds of display `index`; an index out of range means display 0. An empty rectangle when the
// system reports no display.
Rect displayBoundsAt(Displays& displays, int index);

// The image of display `index` (out of range means display 0), origin (0, 0), as large as the display.
// Valid as ScreenCapturer::capture says. Fails with "no active display" when there is none.
Result<ImageView> captureImage(ScreenCapturer& capturer, Displays& displays, int index);

struct CapturedFrame {
  std::span<const std::uint8_t> jpeg;  // valid until the encoder's next encode
  Rect display;                        // the display's bounds in virtual-desktop coordinates
};

// The JPEG of display `index` at `quality`, as captureImage picks the display. Capture and encoding
// errors come back as they are.
Result<CapturedFrame> captureFrame(ScreenCapturer& capturer, Displays& displays, JpegEncoder& encoder, int index,
                                   int quality = defaultJpegQuality);

}  // namespace qva
