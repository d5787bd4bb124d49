#include "screen/capture.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fakedisplays.h"

namespace qva {

void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << "," << r.y << " " << r.w << "x" << r.h << "}"; }

namespace {

using qva::testing::FakeDisplays;

const std::vector<Rect> twoDisplays = {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};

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

}  // namespace
}  // namespace qva
