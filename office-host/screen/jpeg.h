#pragma once
// JPEG encoding of captured B,G,R,X pixels with libjpeg-turbo, straight from the capture buffer: no colour
// conversion of ours, no copy of the image, and an output buffer kept between encodes.

#include <cstdint>
#include <span>

#include "base/errors.h"
#include "screen/displays.h"
#include "screen/tiles.h"

namespace qva {

// The one JPEG quality of the screen stream, fixed for the viewer's sake: 55 keeps office text legible
// at about a tenth of a raw frame's bytes, and nothing changes it at run time.
inline constexpr int jpegQuality = 55;

// How much colour detail the JPEG keeps. full444 keeps it all; subsampled420 keeps a quarter.
enum class ChromaSampling { subsampled420, full444 };

class JpegEncoder {
 public:
  explicit JpegEncoder(ChromaSampling sampling = defaultChromaSampling);
  ~JpegEncoder();
  JpegEncoder(JpegEncoder&& other) noexcept;
  JpegEncoder& operator=(JpegEncoder&& other) noexcept;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // A baseline JPEG of rectangle r of the image (image coordinates), at quality 1 to 100. The bytes stay
  // valid until this encoder's next encode. Fails for a rectangle not wholly inside the image, an empty
  // one, an image that is not valid(), or a quality out of range. No allocation of ours once the buffer
  // has grown to the largest size encoded.
  Result<std::span<const std::uint8_t>> encodeRegion(const ImageView& image, const Rect& r,
                                                     int quality = jpegQuality);

  ChromaSampling sampling() const { return sampling_; }

  // 4:4:4, chosen by measurement (jpeg_benchmark, 1920x1080 at quality 55): on a text-heavy desktop it
  // halves the error of the letters' own pixels (15.5 against 29.4) and gains 3 dB over the text areas,
  // for 23 % more bytes and about 1.5 times the encode time; 4:2:0 turns one-pixel coloured strokes into
  // their background. Photos and solid screens gain nothing from it, but are not what office screens show.
  static constexpr ChromaSampling defaultChromaSampling = ChromaSampling::full444;

 private:
  void release();

  void* handle_ = nullptr;  // tjhandle, kept out of this header
  std::uint8_t* buffer_ = nullptr;
  unsigned long capacity_ = 0;
  ChromaSampling sampling_;
};

}  // namespace qva
