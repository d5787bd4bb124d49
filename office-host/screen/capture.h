#pragma once
// Capture of the virtual desktop, and the bounds of one display.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "screen/displays.h"
#include "screen/image.h"

namespace qva {

// Why a capture failed. A temporary failure (a desktop switch, a screen DC that went stale) may pass by
// the next tick; a permanent one (a rectangle this capturer will never take) will not. The screen
// stream tries again after a temporary failure and ends on a permanent one.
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
  // Captures r into `into`, which the caller owns and keeps: resized to r.w * r.h * 4 bytes, rows
  // packed. By default a capture() and a copy; a capturer that draws the pixels itself writes them
  // there directly and spares the copy.
  virtual CaptureResult captureInto(const Rect& r, std::vector<std::uint8_t>& into);
};

// GDI on Windows; on Linux the virtual screen of the development build (screen/virtualscreen.h).
std::unique_ptr<ScreenCapturer> newScreenCapturer();

// The bounds of display `index` as displayAt picks it; an empty rectangle when the system reports none.
Rect displayBoundsAt(Displays& displays, int index);

}  // namespace qva
