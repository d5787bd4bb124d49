#pragma once
// Change detection as a capturer wrapper: each capture comes back with the rectangles that changed
// since the one before, found by changedRects. The wrapper alone keeps the previous image (a view into
// its capturer's FrameQueue, still valid for one more capture), so nothing outside the capturer holds a
// pointer into its buffers across captures.

#include <memory>
#include <optional>
#include <vector>

#include "screen/capture.h"
#include "screen/image.h"
#include "screen/tiles.h"

namespace qva {

// A capture and what changed in it. `image` is valid until the next capture through the same wrapper.
struct ChangedImage {
  ImageView image;
  // Empty when nothing changed; the whole image for a key frame or when there is nothing to compare.
  std::vector<Rect> changed;
};

class DifferCapturer {
 public:
  explicit DifferCapturer(std::unique_ptr<ScreenCapturer> inner, int tile = tileSize);

  // Captures r. With `whole`, the whole image is reported changed without comparing (key frames, and
  // frame mode, where every frame is whole anyway); it still becomes the image the next one is compared
  // with. A failed capture forgets the previous image, whose buffer the capturer may write next.
  std::expected<ChangedImage, CaptureError> capture(const Rect& r, bool whole);

  // Forgets the previous image: the next capture is reported whole (a display switch).
  void reset() { previous_.reset(); }

 private:
  std::unique_ptr<ScreenCapturer> inner_;
  int tile_;
  std::optional<ImageView> previous_;
};

}  // namespace qva
