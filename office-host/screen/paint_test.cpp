/*
 * Checks drawing by turning small images into rows of '#' and '.' and comparing them with expected
 * pictures. The picture reads the first byte of a pixel, which is blue, so the tests draw in
 * shades of blue and tell shapes apart by value. Clipping, scaling and the canvas origin are
 * covered along with the glyphs.
 */
#include "screen/paint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qva {
namespace {

// The picture of the first channel: '#' where it equals `ink`, '.' elsewhere.
std::vector<std::string> picture(const PixelImage& img, std::uint8_t ink) {
  std::vector<std::string> rows;
  for (int y = 0; y < img.height; ++y) {
    std::string row;
    for (int x = 0; x < img.width; ++x) row += img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4] == ink ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(Paint, DrawsGlyphsDotByDot) {
  // width and height are the image's size, often smaller than the text. In "t-" at (1, 1) the dash
  // starts at column 1 + 6 = 7 and its row 3 lands on the last line.
  struct Case {
    std::string text;
    int x, y, scale, width, height;
    std::vector<std::string> expected;
  } cases[] = {
      {"1", 0, 0, 1, 6, 7, {"..#...", ".##...", "..#...", "..#...", "..#...", "..#...", ".###.."}},
      {"t-", 1, 1, 1, 13, 5, {".............", ".#####.......", "...#.........", "...#.........", "...#...#####."}},
      {"L", 0, 0, 2, 4, 3, {"##..", "##..", "##.."}},
      // Clipped on the left: only the right part of the glyph shows.
      {"7", -3, 0, 1, 3, 2, {"##.", ".#."}},
  };
  for (const auto& c : cases) {
    PixelImage img(c.width, c.height, Rgb{0, 0, 0});
    drawText(img.canvas(), c.x, c.y, c.text, Rgb{0, 0, 200}, c.scale);
    EXPECT_EQ(picture(img, 200), c.expected) << c.text;
    // Alpha stays opaque wherever the text went.
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) ASSERT_EQ(img.pixels[i], 255);
  }
}

TEST(Paint, FillsAndCopiesClippedToTheCanvas) {
  PixelImage img(6, 4, Rgb{0, 0, 0});
  Canvas c = img.canvas();
  c.originX = 10;  // drawing coordinates (10..15, 20..23)
  c.originY = 20;
  // Covers x 8 to 11 and y 22 to 31, of which 10 to 11 and 22 to 23 are on the canvas: columns 0
  // and 1, rows 2 and 3.
  fillRect(c, Rect{8, 22, 4, 10}, Rgb{0, 0, 9});
  EXPECT_EQ(picture(img, 9), (std::vector<std::string>{"......", "......", "##....", "##...."}));
  // Two pixels wide but placed at the last column, so only its first pixel lands.
  PixelImage dot(2, 1, Rgb{0, 0, 7});
  drawImage(c, 15, 20, dot.view());
  EXPECT_EQ(picture(img, 7), (std::vector<std::string>{".....#", "......", "......", "......"}));
  EXPECT_EQ(textWidth("abc"), 18);
  EXPECT_EQ(textWidth("abc", 2), 36);
}

TEST(Paint, UnknownCharactersDrawAsQuestionMarks) {
  // Images start equal, so any difference comes from the glyphs drawn.
  PixelImage a(6, 7), b(6, 7);
  drawText(a.canvas(), 0, 0, "~", Rgb{0, 0, 200});
  drawText(b.canvas(), 0, 0, "?", Rgb{0, 0, 200});
  EXPECT_EQ(a.pixels, b.pixels);
  PixelImage lower(6, 7), upper(6, 7);
  drawText(lower.canvas(), 0, 0, "q", Rgb{0, 0, 200});
  drawText(upper.canvas(), 0, 0, "Q", Rgb{0, 0, 200});
  EXPECT_EQ(lower.pixels, upper.pixels);
}

}  // namespace
}  // namespace qva
