/*
 * Builds small synthetic images, flips single bits in copies of them and checks which rectangles
 * the change detection reports. Expected rectangles are mostly written out by hand, so they pin
 * down the tile arithmetic, the clipping and the order of the results. The flag grid is instead
 * checked against tileChanged applied to each tileRect, the slower definition that the fast scan
 * has to match. Merging is tested apart from pixels, on flag grids drawn as text. The image views
 * borrow the bytes of the test images, so each image has to outlive its views.
 */
#include "screen/tiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qva {

// GoogleTest finds this by argument-dependent lookup, which does not look into unnamed namespaces,
// so it has to stay directly in qva. A failed comparison then prints {128,256 128x128} instead of
// raw bytes.
void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << "," << r.y << " " << r.w << "x" << r.h << "}"; }

namespace {

// An owned RGBA image with optional row padding; every pixel distinct enough that a shifted
// comparison would see a difference. Alpha is 255 as in a capture.
struct Image {
  int width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;

  // Padding is extra bytes after each row, filled with padByte, so two images can hold equal
  // pixels while their buffers differ. A zero width or height skips the pixel loops and leaves
  // bytes empty.
  Image(int w, int h, std::size_t padding = 0, std::uint8_t padByte = 0)
      : width(w), height(h), stride(static_cast<std::size_t>(w) * 4 + padding) {
    bytes.assign(stride * static_cast<std::size_t>(h), padByte);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        // The first two bytes repeat every 256 pixels, so this one holds the higher parts of x and
        // y. Pixel (300, 600) gives 44, 88 and 1 + 2 * 16 = 33.
        p[2] = static_cast<std::uint8_t>(x / 256 + y / 256 * 16);
        p[3] = 255;
      }
    }
  }
  // Points into bytes without copying: the view is good only while this image lives and its vector
  // is not reallocated. Later touches show through it.
  ImageView view() const { return ImageView{bytes.data(), width, height, stride}; }
  // Flips the low bit of one byte of one pixel (channel 3 is alpha).
  Image& touch(int x, int y, int channel = 0) {
    // XOR makes the flip its own inverse: touching the same byte twice restores it, so a duplicate
    // in a list of changes would cancel out.
    bytes[y * stride + x * 4 + channel] ^= 1;
    return *this;
  }
};

// Leaving out the channel means the first byte, so {200, 300} is a complete change.
struct Change {
  int x, y, channel = 0;
};

// The copy keeps the base's stride and padding, so the two images differ in the listed bytes alone
// and the base can serve as the previous capture.
Image changed(const Image& base, const std::vector<Change>& changes) {
  Image out = base;
  for (const auto& c : changes) out.touch(c.x, c.y, c.channel);
  return out;
}

// Dirty flags drawn as text rows: '#' dirty, '.' clean.
std::vector<std::uint8_t> grid(const std::vector<std::string>& picture) {
  // Flags are appended row by row, the order mergeDirty indexes them in. The lines of a picture
  // must be equally long, or later rows would shift against the column count.
  std::vector<std::uint8_t> flags;
  for (const auto& line : picture)
    for (char c : line) flags.push_back(c == '#' ? 1 : 0);
  return flags;
}

// Pixel (200, 300) lies in column 200 / 128 = 1 and row 300 / 128 = 2, hence the corner (128,
// 256). The last grid row starts at 8 * 128 = 1024 and keeps 1080 - 1024 = 56 pixels. At most two
// tiles change per case, far from the 60 percent that would send the whole image.
TEST(ChangedRects, MarksTheTilesWhoseBytesDiffer) {
  const Image screen(1920, 1080);
  struct Case {
    const char* name;
    std::vector<Change> changes;
    int tile;
    std::vector<Rect> want;
  } cases[] = {
      {"identical images send nothing", {}, 128, {}},
      {"one pixel", {{200, 300}}, 128, {{128, 256, 128, 128}}},
      {"alpha byte alone", {{200, 300, 3}}, 128, {{128, 256, 128, 128}}},
      {"tile 0 means 128", {{200, 300}}, 0, {{128, 256, 128, 128}}},
      {"negative tile means 128", {{200, 300}}, -7, {{128, 256, 128, 128}}},
      {"other tile size", {{200, 300}}, 64, {{192, 256, 64, 64}}},
      {"last byte of a tile and first byte of its diagonal neighbour",
       {{127, 127, 3}, {128, 128, 0}},
       128,
       {{0, 0, 128, 128}, {128, 128, 128, 128}}},
      {"bottom-right tile is clipped", {{1919, 1079, 3}}, 128, {{1792, 1024, 128, 56}}},
      {"bottom row is 56 pixels tall", {{0, 1024}}, 128, {{0, 1024, 128, 56}}},
      {"two changes in one pixel row, clean tiles between", {{10, 5}, {1000, 5}}, 128,
       {{0, 0, 128, 128}, {896, 0, 128, 128}}},
  };
  for (const auto& c : cases) {
    const Image cur = changed(screen, c.changes);
    // Vector equality also compares order, so the sequence of the rectangles is part of what is
    // checked.
    EXPECT_EQ(changedRects(screen.view(), cur.view(), c.tile), c.want) << c.name;
  }
}

// The rotated case needs width and height compared separately, since the areas match. The 5x0 and
// 0x5 pair differs in size yet sends nothing, which works only because an empty current image is
// handled before the sizes are compared.
TEST(ChangedRects, WholeImageOrNothingWhenThereIsNoComparison) {
  const Image full(1920, 1080), taller(1920, 1200), other(1280, 1024), tall(1080, 1920);
  const Image none(0, 0), emptyWide(5, 0), emptyTall(0, 5);
  struct Case {
    const char* name;
    std::optional<ImageView> prev, cur;
    std::vector<Rect> want;
  } cases[] = {
      {"no previous image", std::nullopt, full.view(), {{0, 0, 1920, 1080}}},
      {"resolution change", other.view(), full.view(), {{0, 0, 1920, 1080}}},
      {"height alone changes", taller.view(), full.view(), {{0, 0, 1920, 1080}}},
      {"rotated display: same area, other size", full.view(), tall.view(), {{0, 0, 1080, 1920}}},
      {"no current image", full.view(), std::nullopt, {}},
      {"both empty", none.view(), none.view(), {}},
      {"two different empty rectangles are equal", emptyWide.view(), emptyTall.view(), {}},
      {"empty current after a real one", full.view(), none.view(), {}},
      {"real image after an empty one", none.view(), other.view(), {{0, 0, 1280, 1024}}},
  };
  for (const auto& c : cases) EXPECT_EQ(changedRects(c.prev, c.cur), c.want) << c.name;
}

TEST(ChangedRects, ReadsRowsThroughTheirStride) {
  // Padding between rows differs, pixels do not: nothing changed.
  const Image plain(300, 200), paddedA(300, 200, 64, 0xAA), paddedB(300, 200, 12, 0x55);
  // The strides are 1264 and 1212 bytes for 1200 bytes of pixels, so dirtyTiles cannot compare
  // blocks of rows here and must skip the padding row by row.
  EXPECT_EQ(changedRects(paddedA.view(), paddedB.view()), std::vector<Rect>{});
  EXPECT_EQ(changedRects(plain.view(), paddedA.view()), std::vector<Rect>{});
  // A change behind different strides is still found in the right tile (the image is 3x2 tiles).
  Image moved = paddedB;
  // The last pixel falls in column 2, row 1, where 300 - 256 = 44 and 200 - 128 = 72 pixels
  // remain.
  moved.touch(299, 199, 3);
  EXPECT_EQ(changedRects(paddedA.view(), moved.view()), (std::vector<Rect>{{256, 128, 44, 72}}));
}

// The images are one tile tall, so the shares reduce to widths. Three tiles are 384 pixels:
// exactly 0.6 * 640, but less than 0.6 * 641 = 384.6. Adding the one-pixel column 5 makes 385 and
// passes the limit.
TEST(ChangedRects, SendsTheWholeImageFromSixtyPercent) {
  struct Case {
    const char* name;
    int width;
    std::vector<int> dirtyColumns;  // in a one-tile-tall image
    std::vector<Rect> want;
  } cases[] = {
      {"exactly 60 percent in one run", 640, {0, 1, 2}, {{0, 0, 640, 128}}},
      {"exactly 60 percent in separate rectangles", 640, {0, 2, 4}, {{0, 0, 640, 128}}},
      {"just below 60 percent", 641, {0, 1, 2}, {{0, 0, 384, 128}}},
      {"a 1-pixel last column tips it over", 641, {0, 1, 2, 5}, {{0, 0, 641, 128}}},
      {"40 percent", 640, {0, 2}, {{0, 0, 128, 128}, {256, 0, 128, 128}}},
      {"an image smaller than a tile", 100, {0}, {{0, 0, 100, 128}}},
  };
  for (const auto& c : cases) {
    const Image prev(c.width, 128);
    Image cur = prev;
    // Touches the leftmost pixel of the tile, the one pixel that column 5 of the 641-wide image
    // has.
    for (int col : c.dirtyColumns) cur.touch(col * 128, 64);
    EXPECT_EQ(changedRects(prev.view(), cur.view()), c.want) << c.name;
  }
}

TEST(ChangedRects, TwentyFourRectanglesAsTheyAreTwentyFiveAsTheirBoundingBox) {
  // Tiles at even columns of even rows never touch, so each is its own rectangle.
  const Image screen(1920, 1080);
  // Five even rows of eight even columns give 40 tiles, listed in the order mergeDirty returns
  // them. Even all 40 cover only about 28 percent of the screen, so the limit on the number of
  // rectangles decides these cases, not the changed share.
  std::vector<Rect> separate;
  for (int ry = 0; ry < 9; ry += 2)
    for (int rx = 0; rx < 15; rx += 2) separate.push_back(tileRect(screen.view().bounds(), rx, ry, 128));

  struct Case {
    std::size_t tiles;
    std::vector<Rect> want;
  } cases[] = {
      {24, std::vector<Rect>(separate.begin(), separate.begin() + 24)},
      {25, {{0, 0, 1920, 896}}},  // rows 0, 2, 4 full and the first tile of row 6
      {40, {{0, 0, 1920, 1080}}},
  };
  for (const auto& c : cases) {
    Image cur = screen;
    // An offset of 5 stays inside each tile, including those of the last row, which are 56 pixels
    // tall.
    for (std::size_t i = 0; i < c.tiles; ++i) cur.touch(separate[i].x + 5, separate[i].y + 5);
    EXPECT_EQ(changedRects(screen.view(), cur.view()), c.want) << c.tiles << " tiles";
  }
}

TEST(DirtyTiles, AgreesWithTheTileByTileDefinition) {
  // The banded scan must flag exactly the tiles that tileChanged flags, including when several tiles of
  // one band change in different pixel rows and when changes sit on tile edges.
  std::vector<Change> scattered;
  std::uint32_t seed = 12345;
  // The fixed seed repeats the same scatter on each run. The remainders keep x below 1000, y below
  // 700 and the channel below 4, inside the image used below.
  for (int i = 0; i < 40; ++i) {
    seed = seed * 1664525u + 1013904223u;
    scattered.push_back({static_cast<int>(seed % 1000), static_cast<int>((seed >> 10) % 700),
                         static_cast<int>((seed >> 20) % 4)});
  }
  struct Case {
    const char* name;
    int tile;
    // Zero padding lets the scan compare 16 rows in one call while a band is clean; other values
    // force it to go row by row.
    std::size_t padding;
    std::vector<Change> changes;
  } cases[] = {
      {"tile edges", 128, 0, {{127, 0, 3}, {128, 0, 0}, {255, 127, 3}, {256, 128}, {999, 699, 3}}},
      {"one band, changes in later rows", 128, 0, {{300, 0}, {10, 100}, {700, 127}, {999, 50}}},
      {"scattered with padded rows", 128, 20, scattered},
      {"scattered, other tile size", 100, 0, scattered},
      {"scattered, tiny tiles", 7, 8, scattered},
  };
  for (const auto& c : cases) {
    const Image prev(1000, 700, c.padding);
    const Image cur = changed(prev, c.changes);
    const DirtyGrid got = dirtyTiles(prev.view(), cur.view(), c.tile);
    // A wrong grid size stops the test here, because the loops below index the flags by these
    // counts.
    ASSERT_EQ(got.cols, (1000 + c.tile - 1) / c.tile) << c.name;
    ASSERT_EQ(got.rows, (700 + c.tile - 1) / c.tile) << c.name;
    int dirty = 0;
    for (int ry = 0; ry < got.rows; ++ry) {
      for (int rx = 0; rx < got.cols; ++rx) {
        const bool want = tileChanged(prev.view(), cur.view(), tileRect(prev.view().bounds(), rx, ry, c.tile));
        EXPECT_EQ(got.flags[ry * got.cols + rx] != 0, want) << c.name << " tile " << rx << "," << ry;
        dirty += want;
      }
    }
    // Without a dirty tile both sides could agree by reporting nothing, so each case must have
    // found at least one.
    EXPECT_GT(dirty, 0) << c.name;
  }
}

// The 300 rows form bands of 128, 128 and 44. Without padding, the last band is scanned as two
// blocks of 16 rows, 256 to 287, and then 12 single rows, so changes land in both kinds of
// comparison.
TEST(DirtyTiles, FindsAChangeInAnyRowAndAnyColumn) {
  // One changed byte at a time, moved through every pixel row and then every pixel column: exactly
  // the tile holding it is dirty, whatever the row's place in its band or the column's in its tile.
  for (std::size_t padding : {std::size_t{0}, std::size_t{12}}) {
    const Image prev(1000, 300, padding);
    Image cur = prev;
    // Works on the one shared copy instead of copying the image for each position. The bit is
    // restored before the flags are examined, so cur equals prev again on every return. The
    // channel varies with the position, so all four bytes get their turn.
    auto check = [&](int x, int y) {
      cur.touch(x, y, (x + y) % 4);
      const DirtyGrid got = dirtyTiles(prev.view(), cur.view(), 128);
      cur.touch(x, y, (x + y) % 4);  // flipped back for the next position
      for (int ry = 0; ry < got.rows; ++ry)
        for (int rx = 0; rx < got.cols; ++rx)
          if ((got.flags[ry * got.cols + rx] != 0) != (rx == x / 128 && ry == y / 128))
            return ::testing::AssertionFailure() << "change at " << x << "," << y << " padding " << padding
                                                 << ": tile " << rx << "," << ry << " wrong";
      return ::testing::AssertionSuccess();
    };
    // The multiplier moves the column along with the row, so the changes spread over many tiles:
    // row 299 is tested at column 11063 % 1000 = 63.
    for (int y = 0; y < prev.height; ++y) ASSERT_TRUE(check((y * 37) % prev.width, y));
    for (int x = 0; x < prev.width; ++x) ASSERT_TRUE(check(x, (x * 7) % prev.height));
  }
}

// With bounds {100, -50, 300, 200}, tile (2, 1) starts at 100 + 256 = 356 and -50 + 128 = 78; the
// bounds end at 400 and 150, leaving 44x72. Tiles wholly outside must equal an empty Rect,
// position included.
TEST(TileRect, CoversOneTileClippedToTheBounds) {
  struct Case {
    Rect bounds;
    int rx, ry, tile;
    Rect want;
  } cases[] = {
      {{0, 0, 1920, 1080}, 0, 0, 128, {0, 0, 128, 128}},
      {{0, 0, 1920, 1080}, 14, 8, 128, {1792, 1024, 128, 56}},  // 15 x 9 tiles
      {{0, 0, 1920, 1080}, 3, 8, 128, {384, 1024, 128, 56}},
      {{0, 0, 1920, 1080}, 15, 0, 128, {}},  // past the last column
      {{0, 0, 1920, 1080}, 0, -1, 128, {}},  // above the first row
      {{100, -50, 300, 200}, 2, 1, 128, {356, 78, 44, 72}},
      {{0, 0, 300, 200}, 0, 0, 1'000'000'000, {0, 0, 300, 200}},
      {{0, 0, 300, 200}, 1, 0, 2'000'000'000, {}},  // would overflow 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tileRect(c.bounds, c.rx, c.ry, c.tile), c.want) << c.rx << "," << c.ry << " tile " << c.tile;
  }
}

TEST(TileChanged, ComparesEveryRowOfTheRectangle) {
  const Image prev(64, 32);
  const Image cur = changed(prev, {{10, 20, 3}});
  // One pixel short of a full row. The rectangle compared through it holds equal bytes in both
  // images, so the expected true can come only from rejecting the view.
  const ImageView tooNarrowStride{prev.bytes.data(), 64, 32, 64 * 4 - 4};
  struct Case {
    const char* name;
    ImageView a, b;
    Rect r;
    bool want;
  } cases[] = {
      {"change in the last row", prev.view(), cur.view(), {0, 0, 64, 21}, true},
      {"change in the last column", prev.view(), cur.view(), {10, 0, 1, 32}, true},
      {"change just below", prev.view(), cur.view(), {0, 0, 64, 20}, false},
      {"change just to the right", prev.view(), cur.view(), {0, 0, 10, 32}, false},
      {"zero-width rectangle", prev.view(), cur.view(), {10, 20, 0, 1}, false},
      {"identical images", prev.view(), prev.view(), {0, 0, 64, 32}, false},
      {"rectangle past the right edge", prev.view(), prev.view(), {60, 0, 5, 1}, true},
      {"rectangle above the image", prev.view(), prev.view(), {0, -1, 1, 1}, true},
      {"stride shorter than a row", tooNarrowStride, prev.view(), {0, 0, 1, 1}, true},
  };
  // The change is at (10, 20): height 21 reaches it and height 20 does not. Rectangles leaving the
  // image are tested with the same image on both sides, so the answer cannot come from differing
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(tileChanged(c.a, c.b, c.r), c.want) << c.name;
}

// In the ordering case, columns 3-4 open a run in row 0 and columns 0-1 open one in row 1. Both
// grow by a row, but the first stays ahead although it lies further right.
TEST(MergeDirtyTiles, GrowRunsDownOnlyWithTheSameColumns) {
  const Rect screen{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    std::vector<std::string> picture;
    Rect bounds;
    std::vector<Rect> want;
  } cases[] = {
      {"columns 1-2 twice, then 0-2", {".##", ".##", "###"}, screen, {{128, 0, 256, 256}, {0, 256, 384, 128}}},
      {"narrower row starts a new run", {"###", ".#."}, screen, {{0, 0, 384, 128}, {128, 128, 128, 128}}},
      {"wider row from the same column", {"##.", "###"}, screen, {{0, 0, 256, 128}, {0, 128, 384, 128}}},
      {"narrower row from the same column", {"###", "##."}, screen, {{0, 0, 384, 128}, {0, 128, 256, 128}}},
      {"shifted row starts a new run", {"##.", ".##"}, screen, {{0, 0, 256, 128}, {128, 128, 256, 128}}},
      {"a clean row ends a run", {"#..", "...", "#.."}, screen, {{0, 0, 128, 128}, {0, 256, 128, 128}}},
      {"ordered by first row, then column",
       {"...##", "##.##", "##..."},
       screen,
       {{384, 0, 256, 256}, {0, 128, 256, 256}}},
      {"two runs grow side by side", {"#.#", "#.#"}, screen, {{0, 0, 128, 256}, {256, 0, 128, 256}}},
      {"clipped to the bounds", {"###", "###"}, {0, 0, 300, 200}, {{0, 0, 300, 200}}},
      {"bounds away from the origin", {"..", ".#"}, {100, 50, 200, 150}, {{228, 178, 72, 22}}},
      {"runs outside the bounds are dropped", {"#.#"}, {0, 0, 200, 128}, {{0, 0, 128, 128}}},
      {"nothing dirty", {"...", "..."}, screen, {}},
  };
  for (const auto& c : cases) {
    const auto flags = grid(c.picture);
    // Takes the column count from the first line, so a picture needs at least one line.
    const int cols = static_cast<int>(c.picture[0].size()), rows = static_cast<int>(c.picture.size());
    EXPECT_EQ(mergeDirty(flags, cols, rows, c.bounds, 128), c.want) << c.name;
  }
  // Flags the caller did not supply count as clean.
  const auto shortFlags = grid({"#"});
  // One flag stands for a 3x3 grid, so the other eight indexes lie past the end of the span and
  // must not be read.
  EXPECT_EQ(mergeDirty(shortFlags, 3, 3, screen, 128), (std::vector<Rect>{{0, 0, 128, 128}}));
}

}  // namespace
}  // namespace qva
