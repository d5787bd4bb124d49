#pragma once
// Capture of the virtual desktop, and the display functions the session uses: sizes, bounds, and the
// image or JPEG of one display.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "screen/displays.h"
#include "screen/jpeg.h"
#include "screen/image.h"

namespace qva {

// Why a capture failed. A temporary failure (a desktop switch, a screen DC that went stale) may pass by
// the next tick; a permanent one (a rectangle this capturer will never take) will not. The capture loop
// keeps trying either way; the kind tells callers that can do something else.
struct CaptureError {
  Error error;
  bool permanent = false;

  CaptureError(Error e, bool permanent = false) : error(std::move(e)), permanent(permanent) {}  // NOLINT: implicit
  std::string message() const { return error.message(); }
};

// An image valid as ScreenCapturer::capture says, or why there is none.
using CaptureResult = std::expected<ImageView, CaptureError>;

// Captures rectangles of the virtual desktop. Pixels are B,G,R,A bytes (alpha 255), rows `stride` apart.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Captures r (virtual-desktop coordinates) into the capturer's FrameQueue: the image is valid until the
  // capture after next on the same capturer, so the previous one can be compared with it.
  virtual CaptureResult capture(const Rect& r) = 0;
};

// GDI on Windows; on Linux the virtual screen of the development build (screen/virtualscreen.h).
std::unique_ptr<ScreenCapturer> newScreenCapturer();

// One display's size, as the session announces it.
struct DisplayDim {
  int w = 0;
  int h = 0;
  bool operator==(const DisplayDim&) const = default;
};

// The sizes of the active displays, in the system's order.
std::vector<DisplayDim> displayDims(Displays& displays);

// The bounds of display `index` as displayAt picks it; an empty rectangle when the system reports none.
Rect displayBoundsAt(Displays& displays, int index);

// The image of display `index` (out of range means display 0), origin (0, 0), as large as the display.
// Valid as ScreenCapturer::capture says. Fails with "no active display" when there is none.
CaptureResult captureImage(ScreenCapturer& capturer, Displays& displays, int index);

struct CapturedFrame {
  std::span<const std::uint8_t> jpeg;  // valid until the encoder's next encode
  Rect display;                        // the display's bounds in virtual-desktop coordinates
};

// The JPEG of display `index` at `quality`, as captureImage picks the display. Capture and encoding
// errors come back as they are.
Result<CapturedFrame> captureFrame(ScreenCapturer& capturer, Displays& displays, JpegEncoder& encoder, int index,
                                   int quality = jpegQuality);

}  // namespace qva
