/*
 * Checks JpegEncoder against libjpeg-turbo itself and against the pixels it was given. Regions of
 * a 400x300 sample desktop are encoded, then either decoded and compared with the source by mean
 * error, or compared byte for byte with tjCompress2's output. Other cases cover the defaults, row
 * stride, reuse of the output buffer and refused arguments. An encode result is a view into its
 * encoder, so tests that need the bytes decode or copy them before that encoder runs again.
 */
#include "screen/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "screen/samplescreens.h"

namespace qva {
namespace {

// bgrx stays empty when the header or the pixels cannot be decoded, so an empty vector is the sign
// of failure.
struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<std::uint8_t> bgrx;
};

Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int colourspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling, &colourspace) == 0) {
    // The header is read first because it gives the size to allocate. Pitch 0 below means rows
    // packed at width * 4 bytes.
    d.bgrx.resize(static_cast<std::size_t>(d.width) * d.height * 4);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.bgrx.data(), d.width, 0, d.height, TJPF_BGRX, 0) != 0) d.bgrx.clear();
  }
  tjDestroy(h);
  return d;
}

// Mean absolute difference of the colour bytes between the decoded image and region r of the source.
double meanError(const Decoded& d, const ImageView& source, const Rect& r) {
  double sum = 0;
  // Decoded rows are d.width * 4 bytes apart and start at (0, 0); source rows are a stride apart
  // and start at (r.x, r.y). The fourth byte is skipped, as the JPEG does not carry it. The
  // decoded image must be at least as large as r.
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x)
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(d.bgrx[(static_cast<std::size_t>(y) * d.width + x) * 4 + c]) -
                        int(source.pixels[(r.y + y) * source.stride + (r.x + x) * 4 + c]));
  return sum / (3.0 * r.w * r.h);
}

// Built on first use and kept for the whole run, so views into it stay valid across tests.
const SampleScreen& desktop() {
  static const SampleScreen s = desktopScreen(400, 300);
  return s;
}

TEST(JpegEncoder, RegionsDecodeToTheirOwnSizeAndPixels) {
  const ImageView image = desktop().image.view();
  // The whole image, a 128x128 tile, a corner touching both far edges (300 + 100 = 400, 200 + 100
  // = 300), a single pixel, and a 333x17 strip whose sides are no multiple of a JPEG block.
  const Rect regions[] = {{0, 0, 400, 300}, {128, 0, 128, 128}, {300, 200, 100, 100}, {37, 41, 1, 1}, {5, 250, 333, 17}};
  JpegEncoder encoder;
  for (const Rect& r : regions) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y));
    auto jpeg = encoder.encodeRegion(image, r);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    const Decoded d = decode(*jpeg);
    ASSERT_EQ(d.width, r.w);
    ASSERT_EQ(d.height, r.h);
    // Stops on a failed decode, because meanError would index an empty vector.
    ASSERT_FALSE(d.bgrx.empty());
    // The decoded pixels are those of the region, not of another part of the image.
    EXPECT_LT(meanError(d, image, r), 12.0);
  }
}

TEST(JpegEncoder, IsTheLibrarysOwnOutputAtTheGivenQuality) {
  const ImageView image = desktop().image.view();
  const Rect r{64, 32, 200, 150};
  JpegEncoder encoder;
  tjhandle reference = tjInitCompress();
  for (int quality : {1, 30, 55, 100}) {
    auto ours = encoder.encodeRegion(image, r, quality);
    ASSERT_TRUE(ours) << quality;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The library gets the address of the region's first pixel, 32 * 1600 + 64 * 4 = 51456 bytes
    // in, and the whole image's stride to step down by. With out null and no flags it allocates
    // the output itself, hence tjFree.
    ASSERT_EQ(tjCompress2(reference, image.pixels + r.y * image.stride + r.x * 4, r.w, static_cast<int>(image.stride), r.h,
                          TJPF_BGRX, &out, &size, encoder.sampling() == ChromaSampling::full444 ? TJSAMP_444 : TJSAMP_420, quality, 0),
              0);
    EXPECT_EQ(std::vector<std::uint8_t>(ours->begin(), ours->end()), std::vector<std::uint8_t>(out, out + size)) << quality;
    tjFree(out);
  }
  tjDestroy(reference);
}

TEST(JpegEncoder, HigherQualityMeansMoreBytesAndLessError) {
  const ImageView image = desktop().image.view();
  JpegEncoder encoder;
  std::size_t lastSize = 0;
  double lastError = 1e9;
  for (int quality : {10, 55, 95}) {
    auto jpeg = encoder.encodeRegion(image, image.bounds(), quality);
    ASSERT_TRUE(jpeg);
    const double error = meanError(decode(*jpeg), image, image.bounds());
    EXPECT_GT(jpeg->size(), lastSize) << quality;
    EXPECT_LT(error, lastError) << quality;
    lastSize = jpeg->size();
    lastError = error;
  }
}

TEST(JpegEncoder, DefaultIsBaselineFullChromaAtQuality55) {
  const ImageView image = desktop().image.view();
  JpegEncoder encoder;
  auto byDefault = encoder.encodeRegion(image, image.bounds());
  ASSERT_TRUE(byDefault);
  // Copied, since the next encode on this encoder may overwrite the bytes.
  const std::vector<std::uint8_t> first(byDefault->begin(), byDefault->end());
  auto at55 = encoder.encodeRegion(image, image.bounds(), 55);
  ASSERT_TRUE(at55);
  EXPECT_EQ(first, std::vector<std::uint8_t>(at55->begin(), at55->end()));
  EXPECT_EQ(decode(first).subsampling, TJSAMP_444);
  // A baseline frame header (SOF0), and no progressive one (SOF2).
  bool sof0 = false, sof2 = false;
  // Inside compressed scan data a 0xFF is followed by 0x00 or a restart code, so pixel content
  // cannot pass for either header.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    if (first[i] != 0xFF) continue;
    sof0 |= first[i + 1] == 0xC0;
    sof2 |= first[i + 1] == 0xC2;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
  JpegEncoder subsampled(ChromaSampling::subsampled420);
  auto small = subsampled.encodeRegion(image, image.bounds());
  ASSERT_TRUE(small);
  EXPECT_EQ(decode(*small).subsampling, TJSAMP_420);
}

TEST(JpegEncoder, ReadsRowsByStrideAndIgnoresPadding) {
  const ImageView packed = desktop().image.view();
  // The same pixels with 12 bytes of noise after every row.
  const std::size_t stride = packed.stride + 12;
  std::vector<std::uint8_t> padded(stride * packed.height);
  for (int y = 0; y < packed.height; ++y) {
    std::copy_n(packed.pixels + y * packed.stride, packed.stride, padded.begin() + y * stride);
    // The noise varies by row and column, so an encode that used padding as pixels, or took rows
    // to be 1600 rather than 1612 bytes apart, would not match the packed one.
    for (std::size_t i = packed.stride; i < stride; ++i) padded[y * stride + i] = static_cast<std::uint8_t>(y * 31 + i);
  }
  const ImageView withPadding{padded.data(), packed.width, packed.height, stride};
  JpegEncoder a, b;
  // The second region ends at the right edge (390 + 10 = 400), right beside the padding, and its
  // 10 columns do not fill whole blocks.
  for (const Rect& r : {Rect{0, 0, 400, 300}, Rect{390, 10, 10, 50}}) {
    auto one = a.encodeRegion(packed, r), two = b.encodeRegion(withPadding, r);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(std::vector<std::uint8_t>(one->begin(), one->end()), std::vector<std::uint8_t>(two->begin(), two->end()));
  }
}

TEST(JpegEncoder, KeepsItsOutputBufferForTheSameSize) {
  const ImageView image = desktop().image.view();
  JpegEncoder encoder;
  auto first = encoder.encodeRegion(image, image.bounds());
  ASSERT_TRUE(first);
  const std::uint8_t* where = first->data();
  // The full image was encoded first, so the buffer already has room for these and should not
  // move.
  for (const Rect& r : {image.bounds(), Rect{0, 0, 100, 100}, image.bounds()}) {
    auto again = encoder.encodeRegion(image, r);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), where);
  }
}

TEST(JpegEncoder, RefusesBadRegionsImagesAndQualities) {
  const ImageView image = desktop().image.view();
  // The limits are missed narrowly: 391 + 10 = 401 passes the width by one, 291 + 10 = 301 the
  // height, and a stride of 1596 is 4 bytes short of 400 pixels.
  struct Case {
    std::string name;
    ImageView image;
    Rect r;
    int quality;
  } cases[] = {
      {"left of the image", image, {-1, 0, 10, 10}, 55},
      {"above the image", image, {0, -1, 10, 10}, 55},
      {"past the right edge", image, {391, 0, 10, 10}, 55},
      {"past the bottom edge", image, {0, 291, 10, 10}, 55},
      {"empty", image, {10, 10, 0, 10}, 55},
      {"negative height", image, {10, 10, 10, -5}, 55},
      {"quality 0", image, {0, 0, 10, 10}, 0},
      {"quality 101", image, {0, 0, 10, 10}, 101},
      {"no image", ImageView{}, {0, 0, 10, 10}, 55},
      {"stride shorter than a row", ImageView{image.pixels, 400, 300, 1596}, {0, 0, 10, 10}, 55},
  };
  JpegEncoder encoder;
  for (const auto& c : cases) {
    auto r = encoder.encodeRegion(c.image, c.r, c.quality);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind("encode jpeg: ", 0), 0u) << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace qva
