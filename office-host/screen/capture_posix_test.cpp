// The development build's virtual screen as the capture loop sees it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "screen/capture.h"
#include "screen/injectedpointer_posix.h"
#include "screen/virtualscreen.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

Bgra at(const ImageView& v, int x, int y) {
  const std::uint8_t* p = v.pixels + static_cast<std::size_t>(y) * v.stride + static_cast<std::size_t>(x) * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

std::vector<std::uint8_t> copyOf(const ImageView& v) { return {v.pixels, v.pixels + v.stride * v.height}; }

class VirtualScreenCapture : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::int64_t clock = 0;
  std::optional<PointerPosition> pointer;
  int pointerReads = 0;
  std::unique_ptr<ScreenCapturer> capturer = newVirtualScreenCapturer(dir.path(), [this] { return clock; }, [this] {
    ++pointerReads;
    return pointer;
  });

  void describe(const std::string& text) { ASSERT_TRUE(fs::replaceFile(dir.file("screen"), text)); }
};

TEST_F(VirtualScreenCapture, WithoutADescriptionShowsTheDefaultScene) {
  auto image = capturer->capture({0, 0, 320, 200});
  ASSERT_TRUE(image) << image.error().message();
  const Rgb bg = ScreenScene{}.background;
  EXPECT_EQ(at(*image, 300, 190), (Bgra{bg.b, bg.g, bg.r, 255}));
  // The default counter box's top-left corner.
  const ScreenScene scene = defaultScreenScene();
  const SceneItem& counter = scene.items.at(0);
  EXPECT_EQ(at(*image, counter.area.x, counter.area.y), (Bgra{counter.colour.b, counter.colour.g, counter.colour.r, 255}));
}

TEST_F(VirtualScreenCapture, PaintsTheDescribedSceneInDesktopCoordinates) {
  // A 2x2 PPM: red, green / blue, white.
  const std::string ppm = std::string("P6\n# a comment\n2 2\n255\n") +
                          std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  ASSERT_TRUE(fs::writeFile(dir.file("photo.ppm"), ppm));
  describe(
      "# a test screen\n"
      "background 10 20 30\n"
      "rect 100 50 20 10 200 100 50\n"
      "image 1000 60 photo.ppm\n"
      "text 1100 80 2 255 255 0 HELLO\n");
  // A display whose origin is not the desktop's: pixels are taken from (990, 40) on.
  auto image = capturer->capture({990, 40, 200, 100});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 200);
  EXPECT_EQ(image->height, 100);
  EXPECT_EQ(at(*image, 0, 0), (Bgra{30, 20, 10, 255}));
  EXPECT_EQ(at(*image, 10, 20), (Bgra{0, 0, 255, 255}));    // photo (0,0) red
  EXPECT_EQ(at(*image, 11, 20), (Bgra{0, 255, 0, 255}));    // photo (1,0) green
  EXPECT_EQ(at(*image, 10, 21), (Bgra{255, 0, 0, 255}));    // photo (0,1) blue
  EXPECT_EQ(at(*image, 11, 21), (Bgra{255, 255, 255, 255}));
  EXPECT_EQ(at(*image, 12, 20), (Bgra{30, 20, 10, 255}));
  // 'H' starts with a dot in its top-left corner, two pixels square at scale 2.
  EXPECT_EQ(at(*image, 110, 40), (Bgra{0, 255, 255, 255}));
  EXPECT_EQ(at(*image, 111, 41), (Bgra{0, 255, 255, 255}));
  // Every pixel is opaque.
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) ASSERT_EQ(at(*image, x, y).a, 255) << x << "," << y;

  auto rect = capturer->capture({90, 45, 40, 20});
  ASSERT_TRUE(rect);
  EXPECT_EQ(at(*rect, 10, 5), (Bgra{50, 100, 200, 255}));
  EXPECT_EQ(at(*rect, 29, 14), (Bgra{50, 100, 200, 255}));
  EXPECT_EQ(at(*rect, 30, 14), (Bgra{30, 20, 10, 255}));
  EXPECT_EQ(at(*rect, 9, 5), (Bgra{30, 20, 10, 255}));
}

TEST_F(VirtualScreenCapture, ReadsTheDescriptionAgainWhenItChanges) {
  const Rect r{0, 0, 8, 8};
  struct Step {
    std::string description;
    std::optional<Bgra> pixel;  // none: capture fails
  } steps[] = {
      {"background 1 2 3\n", Bgra{3, 2, 1, 255}},
      {"background 250 0 0\n", Bgra{0, 0, 250, 255}},
      {"background 250 0\n", std::nullopt},
      {"background 0 9 0\nrect 0 0 4 4 7 7 7\n", Bgra{7, 7, 7, 255}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.description);
    describe(s.description);
    for (int i = 0; i < 2; ++i) {  // the second capture is served from what was read
      auto image = capturer->capture(r);
      if (!s.pixel) {
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message().rfind("virtual screen: screen scene: line 1:", 0), 0u) << image.error().message();
        continue;
      }
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(at(*image, 0, 0), *s.pixel);
    }
  }
  // A missing image file is an error until it appears.
  describe("image 0 0 later.ppm\n");
  EXPECT_FALSE(capturer->capture(r));
  ASSERT_TRUE(fs::writeFile(dir.file("later.ppm"), std::string("P6 1 1 255\n") + std::string("\x01\x02\x03", 3)));
  auto image = capturer->capture(r);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(at(*image, 0, 0), (Bgra{3, 2, 1, 255}));
}

TEST_F(VirtualScreenCapture, CounterChangesOncePerPeriod) {
  describe("counter 0 0 64 20 250 255 255 255\n");
  const Rect r{0, 0, 64, 20};
  clock = 0;
  auto a = capturer->capture(r);
  ASSERT_TRUE(a);
  const auto at0 = copyOf(*a);
  clock = 249;
  auto b = capturer->capture(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(copyOf(*b), at0);
  clock = 250;
  auto c = capturer->capture(r);
  ASSERT_TRUE(c);
  EXPECT_NE(copyOf(*c), at0);
  clock = 499;
  auto d = capturer->capture(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(copyOf(*d), copyOf(*c));
}

TEST_F(VirtualScreenCapture, ThePreviousCaptureStaysValidUntilTheOneAfterNext) {
  describe("counter 0 0 64 20 100 255 255 255\n");
  const Rect r{0, 0, 64, 20};
  clock = 0;
  auto first = capturer->capture(r);
  ASSERT_TRUE(first);
  const auto firstBytes = copyOf(*first);
  clock = 100;
  auto second = capturer->capture(r);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pixels, first->pixels);
  EXPECT_NE(copyOf(*second), firstBytes);
  // Capturing the second did not touch the first.
  EXPECT_EQ(copyOf(*first), firstBytes);
  clock = 200;
  auto third = capturer->capture(r);
  ASSERT_TRUE(third);
  // Same size: the first buffer is reused, with no new allocation.
  EXPECT_EQ(third->pixels, first->pixels);
  EXPECT_EQ(third->stride, 64u * 4);
}

TEST_F(VirtualScreenCapture, PaintsThePointerWhereItWasLastInjectedWhenTheSceneAsksForIt) {
  const Rect r{100, 100, 64, 64};
  const Bgra bg{30, 20, 10, 255}, mark{0, 0, 250, 255};
  describe("background 10 20 30\n");
  pointer = PointerPosition{110, 120};
  auto plain = capturer->capture(r);
  ASSERT_TRUE(plain);
  EXPECT_EQ(at(*plain, 10, 20), bg);
  EXPECT_EQ(pointerReads, 0);  // not even asked without the command

  describe("background 10 20 30\npointer 8 250 0 0\n");
  pointer.reset();
  auto before = capturer->capture(r);
  ASSERT_TRUE(before);
  EXPECT_EQ(at(*before, 10, 20), bg);  // nothing injected yet

  // The capture shows the position as it is at capture time, in desktop coordinates.
  for (PointerPosition p : {PointerPosition{110, 120}, PointerPosition{150, 100}}) {
    pointer = p;
    auto image = capturer->capture(r);
    ASSERT_TRUE(image);
    const int x = p.x - r.x, y = p.y - r.y;
    EXPECT_EQ(at(*image, x, y), mark) << p.x << "," << p.y;
    EXPECT_EQ(at(*image, x + 7, y + 7), mark);
    EXPECT_EQ(at(*image, x + 8, y), bg);
    EXPECT_EQ(at(*image, x, y + 8), bg);
  }
}

TEST(InjectedPointer, KeepsTheLastPositionSetFromAnyThread) {
  InjectedPointer pointer;
  EXPECT_EQ(pointer.last(), std::nullopt);
  {
    std::jthread a([&] {
      for (int i = 0; i < 1000; ++i) pointer.set({i, i});
    });
    std::jthread b([&] {
      for (int i = 0; i < 1000; ++i) {
        // Whole positions only: x and y always come from the same set().
        if (auto p = pointer.last()) {
          ASSERT_EQ(p->x, p->y);
        }
      }
    });
  }
  EXPECT_EQ(pointer.last(), (PointerPosition{999, 999}));
}

TEST_F(VirtualScreenCapture, RefusesEmptyRectangles) {
  for (const Rect& r : {Rect{0, 0, 0, 10}, Rect{0, 0, 10, 0}, Rect{5, 5, -1, 3}}) {
    auto image = capturer->capture(r);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "capture: empty rectangle");
  }
}

TEST(VirtualScreenFactory, UsesTheStandInsFolder) {
  testing::TempDir dir;
  ::setenv("QUELMAR_DEV_DIR", dir.path().c_str(), 1);
  ASSERT_TRUE(fs::writeFile(dir.file("screen"), "background 4 5 6\n"));
  auto capturer = newScreenCapturer();
  auto image = capturer->capture({0, 0, 4, 4});
  ::unsetenv("QUELMAR_DEV_DIR");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(at(*image, 3, 3), (Bgra{6, 5, 4, 255}));
}

}  // namespace
}  // namespace qva
