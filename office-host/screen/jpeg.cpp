#include "screen/jpeg.h"

#include <turbojpeg.h>

#include <climits>
#include <string>
#include <utility>

namespace qva {
namespace {

int tjSampling(ChromaSampling s) { return s == ChromaSampling::full444 ? TJSAMP_444 : TJSAMP_420; }

std::string describe(const Rect& r) {
  return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

}  // namespace

JpegEncoder::JpegEncoder(ChromaSampling sampling) : sampling_(sampling) {}

JpegEncoder::~JpegEncoder() { release(); }

JpegEncoder::JpegEncoder(JpegEncoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      sampling_(other.sampling_) {}

JpegEncoder& JpegEncoder::operator=(JpegEncoder&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    sampling_ = other.sampling_;
  }
  return *this;
}

void JpegEncoder::release() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
  if (buffer_) tjFree(buffer_);
  handle_ = nullptr;
  buffer_ = nullptr;
  capacity_ = 0;
}

Result<std::span<const std::uint8_t>> JpegEncoder::encodeRegion(const ImageView& image, const Rect& r, int quality) {
  if (quality < 1 || quality > 100) return fail("encode jpeg: quality " + std::to_string(quality) + " is not 1 to 100");
  if (!image.valid() || image.empty()) return fail("encode jpeg: no image");
  if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.w > image.width - r.x || r.h > image.height - r.y)
    return fail("encode jpeg: region " + describe(r) + " is not inside the " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + " image");
  if (!handle_) {
    handle_ = tjInitCompress();
    if (!handle_) return fail(std::string("encode jpeg: ") + tjGetErrorStr2(nullptr));
  }
  const int subsampling = tjSampling(sampling_);
  // The worst case for this size, so that the library never reallocates (TJFLAG_NOREALLOC); the buffer
  // only grows, so a steady capture size never allocates again.
  const unsigned long needed = tjBufSize(r.w, r.h, subsampling);
  if (needed == static_cast<unsigned long>(-1) || needed > static_cast<unsigned long>(INT_MAX)) return fail("encode jpeg: region " + describe(r) + " is too large");
  if (needed > capacity_) {
    if (buffer_) tjFree(buffer_);
    capacity_ = 0;
    buffer_ = tjAlloc(static_cast<int>(needed));
    if (!buffer_) return fail("encode jpeg: out of memory");
    capacity_ = needed;
  }
  // The region is read in place: its first pixel, and the image's own row stride.
  const std::uint8_t* first = image.pixels + static_cast<std::size_t>(r.y) * image.stride + static_cast<std::size_t>(r.x) * 4;
  unsigned char* out = buffer_;
  unsigned long size = capacity_;
  // Captures are B,G,R and an ignored fourth byte: TJPF_BGRX is exactly that, converted inside the
  // library's SIMD colour conversion. Baseline (not progressive), accurate DCT.
  if (tjCompress2(static_cast<tjhandle>(handle_), first, r.w, static_cast<int>(image.stride), r.h, TJPF_BGRX, &out,
                  &size, subsampling, quality, TJFLAG_NOREALLOC) != 0) {
    return fail(std::string("encode jpeg: ") + tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  }
  return std::span<const std::uint8_t>(out, size);
}

}  // namespace qva
