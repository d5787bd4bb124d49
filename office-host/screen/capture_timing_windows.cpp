// For the record, not a test: how long one GDI capture of the primary display takes, here or under Wine.
//   capture_timing_windows [captures]

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "screen/capture.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  auto displays = qva::systemDisplays();
  const qva::Rect r = qva::displayBoundsAt(*displays, 0);
  auto capturer = qva::newScreenCapturer();
  // The first capture makes the buffers; the steady state is what the loop pays each pass.
  if (auto first = capturer->capture(r); !first) {
    std::printf("capture failed: %s\n", first.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto image = capturer->capture(r); !image) {
      std::printf("capture failed: %s\n", image.error().message().c_str());
      return 1;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
  std::printf("GDI capture of %dx%d: %.2f ms per capture (mean of %d)\n", r.w, r.h, ms, count);
  return 0;
}
