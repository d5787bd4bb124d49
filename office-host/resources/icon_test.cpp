/*
 * Checks the embedded icon file down to its bytes, and iconImage(), which picks one image out of
 * it. The little-endian readers feed entry(), which parses a directory record, and decode() uses
 * that record to turn an image into upright pixels and mask bits. The first tests cover the
 * layout, the next ones what the pictures show, and the last ones the choice of an image and the
 * refusal of damaged files. The helpers check no bounds themselves: they count on a complete
 * directory and on offsets that lie inside the file.
 */
#include "resources/tray_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace {

using Bytes = std::span<const std::uint8_t>;

// The order matters: tests compare the directory record at index i with kSizes[i].
constexpr std::array<int, 7> kSizes{256, 128, 64, 48, 32, 24, 16};
// A 6-byte header and seven 16-byte records end at byte 118, the earliest place for image data.
constexpr std::size_t kDirectoryEnd = 6 + 16 * kSizes.size();

// Low byte first: 0x34 0x12 reads as 0x1234. The caller makes sure that at + 1 is inside the span.
std::uint32_t le16(Bytes b, std::size_t at) { return b[at] | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct Entry {
  int width, height, colours, reserved, planes, bitCount;
  std::size_t length, offset;
};

// Record 2 starts at byte 6 + 32 = 38. Width and height are single bytes that cannot hold 256, so
// zero stands for it.
Entry entry(std::size_t i) {
  const Bytes ico = qva::trayIconICO;
  const std::size_t at = 6 + 16 * i;
  return {ico[at] == 0 ? 256 : ico[at], ico[at + 1] == 0 ? 256 : ico[at + 1], ico[at + 2], ico[at + 3],
          int(le16(ico, at + 4)), int(le16(ico, at + 6)), le32(ico, at + 8), le32(ico, at + 12)};
}

// The mask has one bit per pixel, and its rows are padded to whole 32-bit words: widths 16 and 24
// take 4 bytes, 48 takes 8.
std::size_t maskRowBytes(int width) { return std::size_t((width + 31) / 32) * 4; }

// One decoded image: BGRA pixels top row first, and the AND mask's bits.
struct Image {
  int size = 0;
  std::vector<std::array<std::uint8_t, 4>> pixels;
  // True where the mask bit is set, which means the pixel is not drawn.
  std::vector<bool> transparentBit;
  std::array<std::uint8_t, 4> at(int x, int y) const { return pixels[std::size_t(y * size + x)]; }
};

// Relies on a square image with a 40-byte header and 32-bit pixels, which the directory and header
// tests check.
Image decode(std::size_t i) {
  const Entry e = entry(i);
  const Bytes dib = qva::trayIconICO.subspan(e.offset, e.length);
  Image img;
  img.size = e.width;
  const std::size_t n = std::size_t(e.width) * std::size_t(e.width);
  img.pixels.resize(n);
  img.transparentBit.resize(n);
  // No palette comes between the header and the pixels. For 16 px, n is 256, so the mask starts at
  // 40 + 1024 = 1064.
  const std::size_t xorAt = 40, andAt = xorAt + n * 4;
  for (int y = 0; y < e.width; ++y) {
    const std::size_t row = std::size_t(e.width - 1 - y);  // stored bottom-up
    for (int x = 0; x < e.width; ++x) {
      const std::size_t p = xorAt + (row * std::size_t(e.width) + std::size_t(x)) * 4;
      img.pixels[std::size_t(y * e.width + x)] = {dib[p], dib[p + 1], dib[p + 2], dib[p + 3]};
      // The mask is bottom-up as well, so it uses the same flipped row: for 16 px, y = 0 reads row
      // 15.
      const std::uint8_t maskByte = dib[andAt + row * maskRowBytes(e.width) + std::size_t(x / 8)];
      // The leftmost pixel is the highest bit: x = 10 is in byte 1 and is shifted down by 5.
      img.transparentBit[std::size_t(y * e.width + x)] = (maskByte >> (7 - x % 8)) & 1;
    }
  }
  return img;
}

TEST(TrayIcon, DirectoryDeclaresSevenIcons) {
  const Bytes ico = qva::trayIconICO;
  ASSERT_GE(ico.size(), kDirectoryEnd);
  EXPECT_EQ(le16(ico, 0), 0u);  // reserved
  EXPECT_EQ(le16(ico, 2), 1u);  // icon, not cursor
  EXPECT_EQ(le16(ico, 4), kSizes.size());
}

TEST(TrayIcon, EntriesListTheSizesLargestFirstAt32Bits) {
  ASSERT_GE(qva::trayIconICO.size(), kDirectoryEnd);
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const Entry e = entry(i);
    EXPECT_EQ(e.width, kSizes[i]);
    EXPECT_EQ(e.height, kSizes[i]);
    EXPECT_EQ(e.colours, 0);
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(e.planes, 1);
    EXPECT_EQ(e.bitCount, 32);
  }
  // 256 is written as 0 in the one-byte fields.
  EXPECT_EQ(qva::trayIconICO[6], 0);
  EXPECT_EQ(qva::trayIconICO[7], 0);
}

TEST(TrayIcon, ImagesLieInsideTheFileWithoutOverlapping) {
  const Bytes ico = qva::trayIconICO;
  ASSERT_GE(ico.size(), kDirectoryEnd);
  // Half-open ranges, so an image may begin exactly where the one before it ends.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    const Entry e = entry(i);
    ASSERT_GE(e.offset, kDirectoryEnd) << "image " << i << " overlaps the directory";
    ASSERT_GT(e.length, 0u);
    ASSERT_LE(e.offset + e.length, ico.size()) << "image " << i << " runs past the end";
    ranges.emplace_back(e.offset, e.offset + e.length);
  }
  // Sorted by offset, because the directory order need not be the order of the data.
  std::sort(ranges.begin(), ranges.end());
  std::size_t covered = kDirectoryEnd;
  for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
  for (const auto& r : ranges) covered += r.second - r.first;
  // With overlaps ruled out above, an equal sum means there are no gaps and no trailing bytes.
  EXPECT_EQ(covered, ico.size()) << "bytes outside the directory and its images";
}

TEST(TrayIcon, DibHeadersMatchTheDirectory) {
  ASSERT_GE(qva::trayIconICO.size(), kDirectoryEnd);
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const Entry e = entry(i);
    // subspan() has undefined behaviour past the end, so the range is checked first.
    ASSERT_LE(e.offset + e.length, qva::trayIconICO.size());
    ASSERT_GE(e.length, 40u);
    const Bytes dib = qva::trayIconICO.subspan(e.offset, e.length);
    EXPECT_EQ(le32(dib, 0), 40u);                                     // BITMAPINFOHEADER
    EXPECT_EQ(std::int32_t(le32(dib, 4)), e.width);                   // biWidth
    EXPECT_EQ(std::int32_t(le32(dib, 8)), 2 * e.height);              // XOR and AND halves
    EXPECT_EQ(le16(dib, 12), 1u);                                     // planes
    EXPECT_EQ(le16(dib, 14), 32u);                                    // bits per pixel
    EXPECT_EQ(le32(dib, 16), 0u);                                     // BI_RGB
    const std::size_t pixels = std::size_t(e.width) * std::size_t(e.height);
    // For 16 px this is 40 + 1024 + 4 * 16 = 1128 bytes.
    EXPECT_EQ(e.length, 40 + pixels * 4 + maskRowBytes(e.width) * std::size_t(e.height));
  }
}

TEST(TrayIcon, TransparentMarginAndOpaqueBody) {
  ASSERT_GE(qva::trayIconICO.size(), kDirectoryEnd);
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const Image img = decode(i);
    const int last = img.size - 1, mid = img.size / 2;
    for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}})
      EXPECT_EQ(img.at(x, y)[3], 0) << "corner " << x << "," << y;
    EXPECT_EQ(img.at(mid, mid)[3], 255);
    const auto opaque = std::count_if(img.pixels.begin(), img.pixels.end(), [](auto p) { return p[3] == 255; });
    // More than half of the pixels must be fully opaque, so an almost empty picture with a dot in
    // the centre does not pass.
    EXPECT_GT(opaque, std::ptrdiff_t(img.pixels.size() / 2));
  }
}

// The match has to hold both ways: alpha 0 needs the bit set, and a partly transparent pixel such
// as alpha 128 needs it clear. ASSERT stops at the first mismatch, as the largest image alone has
// 65536 pixels.
TEST(TrayIcon, AndMaskMarksExactlyTheTransparentPixels) {
  ASSERT_GE(qva::trayIconICO.size(), kDirectoryEnd);
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const Image img = decode(i);
    for (std::size_t p = 0; p < img.pixels.size(); ++p)
      ASSERT_EQ(img.transparentBit[p], img.pixels[p][3] == 0) << "pixel " << p;
  }
}

TEST(TrayIcon, RowsAreStoredBottomUp) {
  // The tile shades from teal at the top to deep blue at the bottom; upside-down rows swap them.
  ASSERT_GE(qva::trayIconICO.size(), kDirectoryEnd);
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const Image img = decode(i);
    // A tenth of the size steps in past the transparent margin: 1 pixel for 16 px, 25 for 256 px.
    const int mid = img.size / 2, edge = img.size / 10;
    const auto top = img.at(mid, edge), bottom = img.at(mid, img.size - 1 - edge);
    // Both samples must be opaque, or their colours would say nothing about the tile.
    ASSERT_EQ(top[3], 255);
    ASSERT_EQ(bottom[3], 255);
    // Index 1 is green in BGRA order; the margin of 40 demands a clear difference in shade.
    EXPECT_GT(int(top[1]), int(bottom[1]) + 40) << "green of top and bottom";
  }
}

TEST(TrayIcon, SmallestImageShowsAPicture) {
  ASSERT_GE(qva::trayIconICO.size(), kDirectoryEnd);
  const Image img = decode(kSizes.size() - 1);
  ASSERT_EQ(img.size, 16);
  std::set<std::array<std::uint8_t, 4>> colours;
  int light = 0, dark = 0;
  for (auto p : img.pixels) {
    // Only opaque pixels count, which leaves the blended edge out of the colour tally.
    if (p[3] != 255) continue;
    colours.insert(p);
    const int sum = p[0] + p[1] + p[2];
    // The sum of three channels is compared with three times a level: above 690 is light, below
    // 420 is dark, and anything between is neither.
    if (sum > 3 * 230) ++light;
    if (sum < 3 * 140) ++dark;
  }
  EXPECT_GE(colours.size(), 8u);
  EXPECT_GE(light, 16) << "the light figure is missing";
  EXPECT_GE(dark, 32) << "the dark background is missing";
}

TEST(IconImage, FindsEachSizeExactly) {
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    SCOPED_TRACE(kSizes[i]);
    const Entry e = entry(i);
    const Bytes img = qva::iconImage(qva::trayIconICO, kSizes[i]);
    // Comparing addresses shows that the result points into the file itself and is not a copy.
    EXPECT_EQ(img.data(), qva::trayIconICO.data() + e.offset);
    EXPECT_EQ(img.size(), e.length);
  }
}

TEST(IconImage, FallsBackToTheNextWiderThenTheWidest) {
  // Reads the width from the image's own header at bytes 4 to 7, independently of the directory;
  // -1 marks a result too short to have one.
  auto widthOf = [](Bytes img) { return img.size() < 8 ? -1 : std::int32_t(le32(img, 4)); };
  // For 20, each narrower image replaces the last down to 24, and 16 is then passed over as too
  // small. For 1000 none is wide enough, so the first and widest, 256, stays.
  EXPECT_EQ(widthOf(qva::iconImage(qva::trayIconICO, 20)), 24);
  EXPECT_EQ(widthOf(qva::iconImage(qva::trayIconICO, 17)), 24);
  EXPECT_EQ(widthOf(qva::iconImage(qva::trayIconICO, 40)), 48);
  EXPECT_EQ(widthOf(qva::iconImage(qva::trayIconICO, 129)), 256);
  EXPECT_EQ(widthOf(qva::iconImage(qva::trayIconICO, 1000)), 256);
  EXPECT_EQ(widthOf(qva::iconImage(qva::trayIconICO, 1)), 16);
}

TEST(IconImage, RejectsMalformedFiles) {
  const std::vector<std::uint8_t> good(qva::trayIconICO.begin(), qva::trayIconICO.end());
  // The unchanged copy has to work, or the empty results below would prove nothing.
  ASSERT_FALSE(qva::iconImage(good, 32).empty());
  EXPECT_TRUE(qva::iconImage({}, 32).empty());

  // Each change is made to a fresh copy, so the damage does not add up.
  auto broken = [&](auto change) {
    std::vector<std::uint8_t> b = good;
    change(b);
    return qva::iconImage(b, 32).empty();
  };
  EXPECT_TRUE(broken([](auto& b) { b[2] = 2; })) << "a cursor file";
  EXPECT_TRUE(broken([](auto& b) { b[4] = 0; })) << "no images";
  // Leaves 54 bytes while the header still announces seven records, which need 118.
  EXPECT_TRUE(broken([](auto& b) { b.resize(6 + 16 * 3); })) << "directory cut short";
  EXPECT_TRUE(broken([](auto& b) { b.resize(b.size() - 1); })) << "last image cut short";
  // Damages the 64 px record while 32 px is asked for: one bad record rejects the whole file. Byte
  // 15 is the top byte of the offset.
  EXPECT_TRUE(broken([](auto& b) { b[6 + 16 * 2 + 15] = 0xFF; })) << "offset past the end";
  EXPECT_TRUE(broken([](auto& b) { b[6 + 16 * 2 + 12] = 0; b[6 + 16 * 2 + 13] = 0; b[6 + 16 * 2 + 14] = 0; }))
      << "offset inside the directory";
  // In 32 bits, adding a length of 0xFFFFFFFF would wrap to offset - 1 and look valid; iconImage()
  // adds in 64 bits and sees the overrun.
  EXPECT_TRUE(broken([](auto& b) { for (int k = 8; k < 12; ++k) b[6 + 16 * 5 + k] = 0xFF; }))
      << "length wraps around";
}

}  // namespace
