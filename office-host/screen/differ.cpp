#include "screen/differ.h"

namespace qva {

DifferCapturer::DifferCapturer(std::unique_ptr<ScreenCapturer> inner, int tile) : inner_(std::move(inner)), tile_(tile) {}

std::expected<ChangedImage, CaptureError> DifferCapturer::capture(const Rect& r, bool whole) {
  auto image = inner_->capture(r);
  if (!image) {
    previous_.reset();
    return std::unexpected(std::move(image.error()));
  }
  ChangedImage out{*image, whole ? std::vector<Rect>{image->bounds()} : changedRects(previous_, *image, tile_)};
  previous_ = *image;
  return out;
}

}  // namespace qva
