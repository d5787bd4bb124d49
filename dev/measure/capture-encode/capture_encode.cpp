// The floor of a viewer's cost in frame mode (dev/measure/cpu-share.mjs): the capture task's own work,
// capture and JPEG encoding of the first display, at the capture rate, with no session, channel or
// WebRTC behind it. It reads the same stand-ins folder (QUELMAR_DEV_DIR) as the agent, so it sees the
// same scene, and it uses the same capturer, encoder and quality as a viewer's stream. The rate is
// given, so that the script can match the frames a second the agent really sent.
//   qva-capture-encode SECONDS FRAMES_PER_SECOND
// Prints one line: "frames N cpu-seconds S wall-seconds W".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "screen/capture.h"
#include "screen/differ.h"
#include "screen/displays.h"
#include "screen/jpeg.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc == 3 ? std::atoi(argv[1]) : 0;
  const double rate = argc == 3 ? std::atof(argv[2]) : 0;
  if (seconds < 1 || seconds > 600 || !(rate >= 0.1 && rate <= 60)) {
    std::fprintf(stderr, "usage: qva-capture-encode SECONDS (1 to 600) FRAMES_PER_SECOND (0.1 to 60)\n");
    return 2;
  }
  auto displays = qva::systemDisplays();
  const qva::Rect bounds = qva::displayBoundsAt(*displays, 0);
  qva::DifferCapturer capturer(qva::newScreenCapturer());
  qva::JpegEncoder encoder;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1 / rate));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const double cpu0 = cpuSeconds();
  int frames = 0;
  // Ticks as the capture task does: a late pass delays the next, and missed ticks are not made up.
  for (auto next = start + period; next <= end; next = std::max(next + period, std::chrono::steady_clock::now())) {
    std::this_thread::sleep_until(next);
    auto captured = capturer.capture(bounds, /*whole=*/true);
    if (!captured) {
      std::fprintf(stderr, "capture: %s\n", captured.error().message().c_str());
      return 1;
    }
    auto jpeg = encoder.encodeRegion(captured->image, captured->image.bounds(), qva::jpegQuality);
    if (!jpeg) {
      std::fprintf(stderr, "encode: %s\n", jpeg.error().message().c_str());
      return 1;
    }
    ++frames;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("frames %d cpu-seconds %.3f wall-seconds %.3f\n", frames, cpuSeconds() - cpu0, wall);
  return 0;
}
