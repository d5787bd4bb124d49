/*
 * Checks the layout parser, the scene parser, the PPM reader and the painter with in-memory input,
 * without files or a real screen. Parser tests are mostly tables of texts with the expected value
 * or the exact error message. Painting tests build a scene by hand, render it onto a 20x20 canvas
 * placed at desktop (40,40), and inspect single bytes of the result. The clock is passed as a
 * plain number, so the outcome does not depend on when a test runs.
 */
#include "screen/virtualscreen.h"

#include <gtest/gtest.h>

namespace qva {
namespace {

// Covers the separators, negative positions and a layout of blanks, which succeeds with no
// displays. Displays must come back in the order written.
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
  // In turn: no position, a wrong separator, zero width, a trailing character, letters for digits,
  // a doubled sign, and a width above the parser's limit. The doubled plus fails because readInt
  // strips one sign and from_chars accepts no plus.
  for (std::string text : {"1920x1080", "1920*1080+0+0", "0x10+0+0", "10x10+0+0x", "axb+0+0", "10x10++0+0", "99999999999x1+0+0"}) {
    auto r = parseDisplayLayout(text);
    EXPECT_FALSE(r) << text;
  }
}

TEST(VirtualScreen, TheVirtualScreenBoundsEveryDisplay) {
  // The second display starts 200 above the first and ends at -200 + 1024 = 824, so the first
  // one's 1080 is the bottom edge. The height is 1080 + 200 = 1280 and the width 1920 + 1280 =
  // 3200.
  EXPECT_EQ(boundingBox({{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}}), (Rect{0, -200, 3200, 1280}));
  EXPECT_EQ(boundingBox({{-800, 100, 800, 600}}), (Rect{-800, 100, 800, 600}));
  EXPECT_EQ(boundingBox({}), Rect{});
}

// Also mixes in a CRLF line, a trailing comment and an empty line, none of which may produce an
// item. The background line sets the scene's colour, so six described lines leave four items.
TEST(ScreenScene, ParsesEachCommand) {
  auto scene = parseScreenScene(
      "# comment line\r\n"
      "background 1 2 3   # trailing comment\n"
      "\n"
      "rect -10 20 30 40 4 5 6\n"
      "image 7 -8 wallpaper.ppm\n"
      "text 1 2 3 9 8 7 Hello   there, world\n"
      "counter 100 200 64 20 500 255 0 128\n");
  ASSERT_TRUE(scene) << scene.error().message();
  EXPECT_EQ(scene->background, (Rgb{1, 2, 3}));
  ASSERT_EQ(scene->items.size(), 4u);
  const auto& rect = scene->items[0];
  EXPECT_EQ(rect.kind, SceneItem::Kind::rect);
  EXPECT_EQ(rect.area, (Rect{-10, 20, 30, 40}));
  EXPECT_EQ(rect.colour, (Rgb{4, 5, 6}));
  const auto& image = scene->items[1];
  EXPECT_EQ(image.kind, SceneItem::Kind::image);
  EXPECT_EQ(image.area.x, 7);
  EXPECT_EQ(image.area.y, -8);
  EXPECT_EQ(image.text, "wallpaper.ppm");
  const auto& text = scene->items[2];
  EXPECT_EQ(text.kind, SceneItem::Kind::text);
  EXPECT_EQ(text.scale, 3);
  EXPECT_EQ(text.colour, (Rgb{9, 8, 7}));
  // The run of three blanks is reduced to one, because the words are split and joined again.
  EXPECT_EQ(text.text, "Hello there, world");
  const auto& counter = scene->items[3];
  EXPECT_EQ(counter.kind, SceneItem::Kind::counter);
  EXPECT_EQ(counter.area, (Rect{100, 200, 64, 20}));
  EXPECT_EQ(counter.periodMs, 500);
  EXPECT_EQ(counterText(counter, 0), "0");
  // The last millisecond of the first period still shows 0; the digit changes at 500.
  EXPECT_EQ(counterText(counter, 499), "0");
  EXPECT_EQ(counterText(counter, 1500), "3");
}

TEST(ScreenScene, RejectsBadLinesWithTheirNumber) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"background 1 2\n", "screen scene: line 1: want background R G B"},
      {"background 1 2 256\n", "screen scene: line 1: colour components are 0 to 255"},
      {"\nrect 0 0 -1 5 1 2 3\n", "screen scene: line 2: want rect X Y W H R G B"},
      {"rect 0 0 1 5 1 2\n", "screen scene: line 1: want rect X Y W H R G B"},
      {"image 0 0 ../secret.ppm\n", "screen scene: line 1: image file must be a plain file name"},
      {"text 0 0 0 1 2 3 HI\n", "screen scene: line 1: want text X Y SCALE R G B WORDS"},
      {"text 0 0 1 1 2 3\n", "screen scene: line 1: want text X Y SCALE R G B WORDS"},
      {"counter 0 0 10 10 0 1 2 3\n", "screen scene: line 1: period is 1 ms to one day"},
      {"circle 1 2 3\n", "screen scene: line 1: unknown command \"circle\""},
      {"rect 99999999 0 1 1 1 2 3\n", "screen scene: line 1: want rect X Y W H R G B"},
      {"pointer 16 1 2\n", "screen scene: line 1: want pointer SIZE R G B, SIZE 1 to 64"},
      {"pointer 16 1 2 3 4\n", "screen scene: line 1: want pointer SIZE R G B, SIZE 1 to 64"},
      {"pointer 0 1 2 3\n", "screen scene: line 1: want pointer SIZE R G B, SIZE 1 to 64"},
      {"pointer 65 1 2 3\n", "screen scene: line 1: want pointer SIZE R G B, SIZE 1 to 64"},
      {"pointer -4 1 2 3\n", "screen scene: line 1: want pointer SIZE R G B, SIZE 1 to 64"},
      {"pointer 8 1 2 300\n", "screen scene: line 1: colour components are 0 to 255"},
      {"pointer 8 1 2 3\npointer 9 1 2 3\n", "screen scene: line 2: pointer given twice"},
  };
  for (const auto& c : cases) {
    auto r = parseScreenScene(c.text);
    // Must end the test on failure, since a successful result has no error to read below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The third case puts the pointer line between two rects, indented and with a tab, to show that
// neither position nor spacing matters. No pointer line leaves the field empty.
TEST(ScreenScene, ParsesThePointer) {
  struct Case {
    std::string text;
    std::optional<ScenePointer> pointer;
  } cases[] = {
      {"background 1 2 3\n", std::nullopt},
      {"pointer 16 255 0 128\n", ScenePointer{16, {255, 0, 128}}},
      {"rect 0 0 1 1 1 1 1\n  pointer\t1 0 0 0  # smallest\nrect 0 0 1 1 1 1 1\n", ScenePointer{1, {0, 0, 0}}},
      {"pointer 64 9 8 7\n", ScenePointer{64, {9, 8, 7}}},
  };
  for (const auto& c : cases) {
    auto scene = parseScreenScene(c.text);
    ASSERT_TRUE(scene) << c.text << ": " << scene.error().message();
    EXPECT_EQ(scene->pointer, c.pointer) << c.text;
    // The pointer is not an item: it is painted last, whatever its line.
    for (const SceneItem& item : scene->items) EXPECT_EQ(item.kind, SceneItem::Kind::rect) << c.text;
  }
}

TEST(ScreenScene, PaintsThePointerOnTopAtItsPositionOnly) {
  ScreenScene scene;
  scene.background = {10, 10, 10};
  SceneItem box;
  box.kind = SceneItem::Kind::rect;
  box.area = {0, 0, 100, 100};
  box.colour = {1, 1, 1};
  scene.items = {box};
  // The canvas shows desktop (40,40)-(59,59).
  PixelImage out(20, 20);
  Canvas canvas = out.canvas();
  canvas.originX = 40;
  canvas.originY = 40;
  // Takes desktop coordinates: 40 is subtracted for the canvas's origin, 20 is its width, and byte
  // 2 of a B,G,R,A pixel is red.
  auto px = [&](int x, int y) { return out.pixels[(static_cast<std::size_t>(y - 40) * 20 + (x - 40)) * 4 + 2]; };
  // Counts pixels by their red byte. The background has 10, the box 1 and the pointer 200, so
  // painted(200) is exactly the visible part of the pointer.
  auto painted = [&](std::uint8_t red) {
    int n = 0;
    for (std::size_t i = 2; i < out.pixels.size(); i += 4) n += out.pixels[i] == red;
    return n;
  };

  // Without a pointer command, or before any move, nothing is painted for it.
  renderScene(scene, canvas, 0, PointerPosition{45, 45});
  EXPECT_EQ(painted(200), 0);
  scene.pointer = ScenePointer{4, {200, 0, 0}};
  renderScene(scene, canvas, 0, std::nullopt);
  EXPECT_EQ(painted(200), 0);

  // The square is 4x4. At x 38 it covers columns 38 to 41, of which 40 and 41 are on the canvas: 2
  // * 4 = 8 pixels. At (58,58) two columns and two rows remain: 4.
  struct Case {
    PointerPosition at;
    int pixels;  // of the canvas the square covers
  } cases[] = {
      {{45, 45}, 16},
      {{38, 50}, 8},   // half outside on the left
      {{58, 58}, 4},   // cut by the bottom-right corner
      {{60, 45}, 0},   // just right of the canvas
      {{-100, -100}, 0},
  };
  for (const auto& c : cases) {
    // Each call repaints the whole canvas, so squares from earlier cases do not add to the count.
    renderScene(scene, canvas, 0, c.at);
    EXPECT_EQ(painted(200), c.pixels) << c.at.x << "," << c.at.y;
  }
  renderScene(scene, canvas, 0, PointerPosition{45, 45});
  EXPECT_EQ(px(45, 45), 200);  // its top-left corner is the position
  EXPECT_EQ(px(48, 48), 200);
  EXPECT_EQ(px(49, 48), 1);  // the box beside it
  EXPECT_EQ(px(44, 45), 1);
}

// Three different pixels in one row show that both the channel swap and the step from 3 to 4 bytes
// are right, and that a comment inside the header is skipped.
TEST(Ppm, ReadsBinaryPixelsAsBgra) {
  auto image = parsePpm(std::string("P6\n#c\n3 1\n255\n") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}));
}

// In turn: the text variant, a maxval of 65535, 9 pixel bytes where 2x2 needs 12, zero width, a
// file ending right after the maxval, and a width that is no number.
TEST(Ppm, RejectsWhatItCannotRead) {
  for (std::string bytes : {std::string("P3\n1 1\n255\n1 2 3"), std::string("P6\n1 1\n65535\n123456"),
                            std::string("P6\n2 2\n255\n123456789"), std::string("P6\n0 1\n255\n"),
                            std::string("P6\n1 1\n255"), std::string("P6 x 1 255 abc")}) {
    EXPECT_FALSE(parsePpm(bytes)) << bytes;
  }
}

TEST(ScreenScene, RendersOnlyTheCanvasPartAndLaterItemsOnTop) {
  ScreenScene scene;
  scene.background = {10, 10, 10};
  SceneItem under;
  under.kind = SceneItem::Kind::rect;
  under.area = {0, 0, 100, 100};
  under.colour = {1, 1, 1};
  SceneItem over = under;
  over.area = {50, 50, 100, 100};
  over.colour = {2, 2, 2};
  scene.items = {under, over};
  PixelImage out(20, 20);
  Canvas canvas = out.canvas();
  canvas.originX = 40;
  canvas.originY = 40;
  renderScene(scene, canvas, 0);
  // Takes canvas coordinates, unlike the pointer test's helper, and reads the blue byte. The
  // colours used here are greys, so any channel would do.
  auto px = [&](int x, int y) { return out.pixels[(static_cast<std::size_t>(y) * 20 + x) * 4]; };
  EXPECT_EQ(px(0, 0), 1);    // (40,40): under only
  EXPECT_EQ(px(15, 15), 2);  // (55,55): over on top
  EXPECT_EQ(px(19, 5), 1);   // (59,45)
}

}  // namespace
}  // namespace qva
