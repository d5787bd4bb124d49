#include "screen/capture.h"

namespace qva {
namespace {

Result<Rect> boundsToCapture(Displays& displays, int index) {
  auto bounds = displayAt(displays.bounds(), index);
  if (!bounds) return fail("no active display");
  return *bounds;
}

}  // namespace

std::vector<DisplayDim> displayDims(Displays& displays) {
  std::vector<DisplayDim> out;
  for (const Rect& r : displays.bounds()) out.push_back(DisplayDim{r.w, r.h});
  return out;
}

Rect displayBoundsAt(Displays& displays, int index) { return displayAt(displays.bounds(), index).value_or(Rect{}); }

CaptureResult captureImage(ScreenCapturer& capturer, Displays& displays, int index) {
  auto bounds = boundsToCapture(displays, index);
  if (!bounds) return std::unexpected(CaptureError(bounds.error()));
  return capturer.capture(*bounds);
}

Result<CapturedFrame> captureFrame(ScreenCapturer& capturer, Displays& displays, JpegEncoder& encoder, int index,
                                   int quality) {
  auto bounds = boundsToCapture(displays, index);
  if (!bounds) return fail(bounds.error());
  auto image = capturer.capture(*bounds);
  if (!image) return fail(image.error().error);
  auto jpeg = encoder.encodeRegion(*image, image->bounds(), quality);
  if (!jpeg) return fail(jpeg.error());
  return CapturedFrame{*jpeg, *bounds};
}

}  // namespace qva
