#include "screen/capture.h"

#include <gtest/gtest.h>

#include "testing/fakedisplays.h"
#include <turbojpeg.h>

#include <optional>
#include <string>
#include <vector>

#include "screen/paint.h"

namespace qva {

void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << "," << r.y << " " << r.w << "x" << r.h << "}"; }

namespace {

using qva::testing::FakeDisplays;


// Returns an image of the requested size whose colour tells which rectangle was asked for, or an error.
struct FakeCapturer final : ScreenCapturer {
  std::vector<Rect> asked;
  std::optional<std::string> failWith;
  PixelImage image;
  CaptureResult capture(const Rect& r) override {
    asked.push_back(r);
    if (failWith) return fail(*failWith);
    image = PixelImage(r.w, r.h, Rgb{static_cast<std::uint8_t>(r.x), static_cast<std::uint8_t>(r.y), 0x80});
    return image.view();
  }
};

const std::vector<Rect> twoDisplays = {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};

TEST(DisplayDims, ListsEachDisplaysSizeInOrder) {
  struct Case {
    std::vector<Rect> displays;
    std::vector<DisplayDim> dims;
  } cases[] = {
      {twoDisplays, {{1920, 1080}, {1280, 1024}}},
      {{{-800, 0, 800, 600}}, {{800, 600}}},
      {{}, {}},
  };
  for (auto& c : cases) {
    FakeDisplays d(c.displays);
    EXPECT_EQ(displayDims(d), c.dims);
  }
}

TEST(DisplayBoundsAt, OutOfRangeMeansDisplayZero) {
  struct Case {
    std::vector<Rect> displays;
    int index;
    Rect bounds;
  } cases[] = {
      {twoDisplays, 0, twoDisplays[0]},  {twoDisplays, 1, twoDisplays[1]}, {twoDisplays, 2, twoDisplays[0]},
      {twoDisplays, 3, twoDisplays[0]},  {twoDisplays, -1, twoDisplays[0]}, {{}, 0, Rect{}},
      {{}, 1, Rect{}},
  };
  for (auto& c : cases) {
    FakeDisplays d(c.displays);
    EXPECT_EQ(displayBoundsAt(d, c.index), c.bounds) << "index " << c.index << " of " << c.displays.size();
  }
}

TEST(CaptureImage, CapturesTheChosenDisplaysBounds) {
  struct Case {
    int index;
    Rect asked;
  } cases[] = {{0, twoDisplays[0]}, {1, twoDisplays[1]}, {3, twoDisplays[0]}, {-2, twoDisplays[0]}};
  for (const auto& c : cases) {
    FakeDisplays d(twoDisplays);
    FakeCapturer capturer;
    auto image = captureImage(capturer, d, c.index);
    ASSERT_TRUE(image) << c.index;
    ASSERT_EQ(capturer.asked.size(), 1u);
    EXPECT_EQ(capturer.asked[0], c.asked) << c.index;
    // The image has its origin at (0, 0) and the display's size.
    EXPECT_EQ(image->bounds(), (Rect{0, 0, c.asked.w, c.asked.h}));
  }
}

TEST(CaptureImage, NoDisplayAndCaptureErrors) {
  FakeDisplays none({});
  FakeCapturer capturer;
  auto r = captureImage(capturer, none, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no active display");
  EXPECT_TRUE(capturer.asked.empty());

  FakeDisplays one({{0, 0, 64, 48}});
  capturer.failWith = "capture: BitBlt failed (error 5)";
  auto failed = captureImage(capturer, one, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "capture: BitBlt failed (error 5)");
}

TEST(CaptureFrame, EncodesTheChosenDisplay) {
  struct Case {
    int index;
    Rect display;
  } cases[] = {{1, {200, 10, 96, 64}}, {5, {0, 0, 160, 120}}};
  for (const auto& c : cases) {
    FakeDisplays d({{0, 0, 160, 120}, {200, 10, 96, 64}});
    FakeCapturer capturer;
    JpegEncoder encoder;
    auto frame = captureFrame(capturer, d, encoder, c.index, 80);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(frame->display, c.display);
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(h, frame->jpeg.data(), frame->jpeg.size(), &w, &hgt, &sub, &cs), 0);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * hgt * 4);
    ASSERT_EQ(tjDecompress2(h, frame->jpeg.data(), frame->jpeg.size(), px.data(), w, 0, hgt, TJPF_BGRX, 0), 0);
    tjDestroy(h);
    EXPECT_EQ(w, c.display.w);
    EXPECT_EQ(hgt, c.display.h);
    // The fake paints red = x and green = y of the captured rectangle: the right display was encoded.
    EXPECT_NEAR(px[2], c.display.x, 3);
    EXPECT_NEAR(px[1], c.display.y, 3);
    EXPECT_NEAR(px[0], 0x80, 3);
  }
}

TEST(CaptureFrame, ErrorsComeBackAsTheyAre) {
  FakeCapturer capturer;
  JpegEncoder encoder;
  FakeDisplays none({});
  auto noDisplay = captureFrame(capturer, none, encoder, 0);
  ASSERT_FALSE(noDisplay);
  EXPECT_EQ(noDisplay.error().message(), "no active display");

  FakeDisplays one({{0, 0, 64, 48}});
  capturer.failWith = "capture: GetDC failed (error 0)";
  auto captureFailed = captureFrame(capturer, one, encoder, 0);
  ASSERT_FALSE(captureFailed);
  EXPECT_EQ(captureFailed.error().message(), "capture: GetDC failed (error 0)");

  capturer.failWith.reset();
  auto badQuality = captureFrame(capturer, one, encoder, 0, 0);
  ASSERT_FALSE(badQuality);
  EXPECT_EQ(badQuality.error().message(), "encode jpeg: quality 0 is not 1 to 100");
}

}  // namespace
}  // namespace qva
