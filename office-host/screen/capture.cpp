#include "screen/capture.h"

namespace qva {
namespace {

// The display index actually used: out of range means display 0. `count` must be above 0.
std::size_t clampIndex(int index, std::size_t count) {
  return index < 0 || static_cast<std::size_t>(index) >= count ? 0 : static_cast<std::size_t>(index);
}

Result<Rect> boundsToCapture(Displays& displays, int index) {
  const std::vector<Rect> all = displays.bounds();
  if (all.empty()) return fail("no active display");
  return all[clampIndex(index, all.size())];
}

}  // namespace

std::vector<DisplayDim> displayDims(Displays& displays) {
  std::vector<DisplayDim> out;
  for (const Rect& r : displays.bounds()) out.push_back(DisplayDim{r.w, r.h});
  return out;
}

Rect displayBoundsAt(Displays& displays, int index) {
  const std::vector<Rect> all = displays.bounds();
  if (all.empty()) return {};
  return all[clampIndex(index, all.size())];
}

Result<ImageView> captureImage(ScreenCapturer& capturer, Displays& displays, int index) {
  auto bounds = boundsToCapture(displays, index);
  if (!bounds) return fail(bounds.error());
  return capturer.capture(*bounds);
}

Result<CapturedFrame> captureFrame(ScreenCapturer& capturer, Displays& displays, JpegEncoder& encoder, int index,
                                   int quality) {
  auto bounds = boundsToCapture(displays, index);
  if (!bounds) return fail(bounds.error());
  auto image = capturer.capture(*bounds);
  if (!image) return fail(image.error());
  auto jpeg = encoder.encodeRegion(*image, image->bounds(), quality);
  if (!jpeg) return fail(jpeg.error());
  return CapturedFrame{*jpeg, *bounds};
}

}  // namespace qva
