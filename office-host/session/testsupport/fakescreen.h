#pragma once
// A screen for the session's tests, as a capturer sees it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "screen/capture.h"

namespace qva::testing {

// Captures a scene the test paints, into two alternating buffers as the real capturers do. `failures`
// captures fail as a desktop switch makes them fail; while `broken`, every capture fails as one that
// the capturer can never take.
class FakeScreen {
 public:
  struct Capturer final : ScreenCapturer {
    explicit Capturer(FakeScreen& screen) : screen(screen) {}
    CaptureResult capture(const Rect& r) override {
      std::lock_guard lock(screen.mu);
      ++screen.captures;
      if (screen.broken) return std::unexpected(CaptureError(Error("capture: rectangle too large"), true));
      if (screen.failures > 0) {
        --screen.failures;
        return fail("BitBlt: access denied");
      }
      auto& buffer = buffers[next];
      next ^= 1;
      buffer.assign(std::size_t(r.w) * r.h * 4, 0);
      for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
          std::uint8_t* p = &buffer[(std::size_t(y) * r.w + x) * 4];
          p[0] = std::uint8_t(screen.shade + r.x / 7);
          p[1] = std::uint8_t(x);
          p[2] = std::uint8_t(y);
          p[3] = 255;
        }
      for (auto [px, py] : screen.dots)
        if (px < r.w && py < r.h) buffer[(std::size_t(py) * r.w + px) * 4 + 1] ^= 0xff;
      return ImageView{buffer.data(), r.w, r.h, std::size_t(r.w) * 4};
    }
    FakeScreen& screen;
    std::vector<std::uint8_t> buffers[2];
    int next = 0;
  };

  std::mutex mu;
  int shade = 40;
  std::vector<std::pair<int, int>> dots;
  int failures = 0;
  bool broken = false;
  int captures = 0;
};

// Another capturer, whose destructor notes the thread it runs on: the capture task must release its
// capturer itself, as GDI wants of its DCs.
struct ReleaseWatchedCapturer final : ScreenCapturer {
  ReleaseWatchedCapturer(std::unique_ptr<ScreenCapturer> inner, std::atomic<std::thread::id>& released)
      : inner(std::move(inner)), released(released) {}
  ~ReleaseWatchedCapturer() override { released = std::this_thread::get_id(); }
  CaptureResult capture(const Rect& r) override { return inner->capture(r); }
  std::unique_ptr<ScreenCapturer> inner;
  std::atomic<std::thread::id>& released;
};

}  // namespace qva::testing
