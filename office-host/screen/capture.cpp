#include "screen/capture.h"

#include <cstring>

namespace qva {

CaptureResult ScreenCapturer::captureInto(const Rect& r, std::vector<std::uint8_t>& into) {
  auto image = capture(r);
  if (!image) return image;
  const std::size_t row = static_cast<std::size_t>(image->width) * 4;
  into.resize(row * static_cast<std::size_t>(image->height));  // no allocation while the size stays
  if (image->stride == row) {
    std::memcpy(into.data(), image->pixels, into.size());
  } else {
    for (int y = 0; y < image->height; ++y) std::memcpy(into.data() + row * y, image->pixels + image->stride * y, row);
  }
  return ImageView{into.data(), image->width, image->height, row};
}

Rect displayBoundsAt(Displays& displays, int index) { return displayAt(displays.bounds(), index).value_or(Rect{}); }

}  // namespace qva
