#include "screen/differ.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "screen/framequeue.h"

namespace qva {
namespace {

// A screen of one colour with dots a test sets, captured into a FrameQueue as the real capturers do.
struct Scripted {
  std::vector<std::pair<int, int>> dots;
  int failures = 0;
};

class ScriptedCapturer final : public ScreenCapturer {
 public:
  explicit ScriptedCapturer(Scripted& s) : s_(s) {}
  CaptureResult capture(const Rect& r) override {
    if (s_.failures > 0) {
      --s_.failures;
      return std::unexpected(CaptureError(Error("capture: BitBlt failed (error 5)")));
    }
    std::vector<std::uint8_t>& buffer = frames_.next();
    buffer.assign(std::size_t(r.w) * r.h * 4, 0x40);
    for (auto [x, y] : s_.dots) buffer[(std::size_t(y) * r.w + x) * 4] ^= 0xFF;
    frames_.publish();
    return ImageView{buffer.data(), r.w, r.h, std::size_t(r.w) * 4};
  }

 private:
  Scripted& s_;
  FrameQueue<std::vector<std::uint8_t>> frames_;
};

TEST(DifferCapturerTest, ReportsWhatChangedSinceTheCaptureBefore) {
  Scripted screen;
  DifferCapturer differ(std::make_unique<ScriptedCapturer>(screen));
  const Rect display{0, 0, 640, 480};
  const std::vector<Rect> whole{{0, 0, 640, 480}};
  struct Step {
    const char* what;
    std::vector<std::pair<int, int>> dots;
    bool whole = false;
    bool reset = false;
    int failures = 0;
    bool ok = true;
    std::vector<Rect> changed;
  } steps[] = {
      {"nothing to compare with", {}, false, false, 0, true, whole},
      {"unchanged", {}, false, false, 0, true, {}},
      {"one dot", {{200, 300}}, false, false, 0, true, {{128, 256, 128, 128}}},
      {"compared with the capture before, not the first", {{200, 300}}, false, false, 0, true, {}},
      {"a key frame is whole without comparing", {{200, 300}}, true, false, 0, true, whole},
      {"and becomes the image compared with", {{200, 300}, {10, 10}}, false, false, 0, true, {{0, 0, 128, 128}}},
      {"a failure", {}, false, false, 1, false, {}},
      {"forgets the previous image", {}, false, false, 0, true, whole},
      {"a reset too", {}, false, true, 0, true, whole},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    screen.dots = step.dots;
    screen.failures = step.failures;
    if (step.reset) differ.reset();
    auto got = differ.capture(display, step.whole);
    ASSERT_EQ(bool(got), step.ok);
    if (!got) {
      EXPECT_EQ(got.error().message(), "capture: BitBlt failed (error 5)");
      EXPECT_FALSE(got.error().permanent);
      continue;
    }
    EXPECT_EQ(got->image.bounds(), (Rect{0, 0, 640, 480}));
    EXPECT_EQ(got->changed, step.changed);
  }
}

TEST(DifferCapturerTest, ASizeChangeSendsTheNewImageWhole) {
  Scripted screen;
  DifferCapturer differ(std::make_unique<ScriptedCapturer>(screen));
  ASSERT_TRUE(differ.capture({0, 0, 640, 480}, false));
  auto other = differ.capture({0, 0, 320, 200}, false);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->changed, std::vector<Rect>{(Rect{0, 0, 320, 200})});
}

}  // namespace
}  // namespace qva
