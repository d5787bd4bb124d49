#include "screen/virtualscreen.h"

#include <gtest/gtest.h>

namespace qva {
namespace {

TEST(VirtualScreen, ParsesLayouts) {
  struct Case {
    std::string text;
    std::vector<Rect> displays;
  } cases[] = {
      {"1920x1080+0+0", {{0, 0, 1920, 1080}}},
      {"1920x1080+0+0, 1280x1024+1920-200\n", {{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}},
      {"800x600-800+0\n1024x768+0+0", {{-800, 0, 800, 600}, {0, 0, 1024, 768}}},
      {"  \n", {}},
  };
  for (const auto& c : cases) {
    auto r = parseDisplayLayout(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.displays) << c.text;
  }
}

TEST(VirtualScreen, RejectsBadEntries) {
  for (std::string text : {"1920x1080", "1920*1080+0+0", "0x10+0+0", "10x10+0+0x", "axb+0+0", "10x10++0+0", "99999999999x1+0+0"}) {
    auto r = parseDisplayLayout(text);
    EXPECT_FALSE(r) << text;
  }
}

TEST(VirtualScreen, TheVirtualScreenBoundsEveryDisplay) {
  EXPECT_EQ(boundingBox({{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}), (Rect{0, -200, 3200, 1280}));
  EXPECT_EQ(boundingBox({{-800, 100, 800, 600}}), (Rect{-800, 100, 800, 600}));
  EXPECT_EQ(boundingBox({}), Rect{});
}

}  // namespace
}  // namespace qva
