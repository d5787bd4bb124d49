#include "screen/frames.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace qva {
namespace {

// A u16 chunk count bounds the payload (about 1 GiB): larger is refused rather than miscounted.
constexpr std::size_t maxChunks = std::numeric_limits<std::uint16_t>::max();

void putU16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Cuts the payload made of `parts` laid end to end into chunks, and sends each behind the header that
// `header` writes at the buffer's start (headerBytes long, the index and count last).
template <std::size_t N, class WriteHeader>
Result<void> sendChunks(std::uint8_t* buffer, std::size_t headerBytes, const std::array<std::span<const std::uint8_t>, N>& parts,
                        WriteHeader header, MessageSink& send) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  const std::size_t count = chunkCount(total);
  if (count > maxChunks) return fail("screen message: payload of " + std::to_string(total) + " bytes is too large");
  std::size_t part = 0, inPart = 0;  // the read position among the parts
  for (std::size_t index = 0; index < count; ++index) {
    header(buffer);
    putU16(buffer + headerBytes - 4, static_cast<std::uint32_t>(index));
    putU16(buffer + headerBytes - 2, static_cast<std::uint32_t>(count));
    const std::size_t chunk = std::min(maxChunkBytes, total - index * maxChunkBytes);
    std::uint8_t* out = buffer + headerBytes;
    for (std::size_t left = chunk; left > 0;) {
      while (inPart == parts[part].size()) {
        ++part;
        inPart = 0;
      }
      const std::size_t n = std::min(left, parts[part].size() - inPart);
      std::memcpy(out, parts[part].data() + inPart, n);
      out += n;
      inPart += n;
      left -= n;
    }
    send(std::span<const std::uint8_t>(buffer, headerBytes + chunk));
  }
  return {};
}

}  // namespace

std::size_t chunkCount(std::size_t length) { return length == 0 ? 1 : (length - 1) / maxChunkBytes + 1; }

std::array<std::uint8_t, tileRecordHeaderBytes> tileRecordHeader(const Rect& image, const Rect& tile, bool full) {
  std::array<std::uint8_t, tileRecordHeaderBytes> h{};
  // Sizes and offsets as their low 16 bits; the casts to unsigned keep that well defined for negatives.
  putU16(&h[0], static_cast<std::uint32_t>(tile.x - image.x) & 0xFFFF);
  putU16(&h[2], static_cast<std::uint32_t>(tile.y - image.y) & 0xFFFF);
  putU16(&h[4], static_cast<std::uint32_t>(tile.w) & 0xFFFF);
  putU16(&h[6], static_cast<std::uint32_t>(tile.h) & 0xFFFF);
  putU16(&h[8], static_cast<std::uint32_t>(image.w) & 0xFFFF);
  putU16(&h[10], static_cast<std::uint32_t>(image.h) & 0xFFFF);
  h[12] = full ? 1 : 0;
  return h;
}

ScreenFramer::ScreenFramer()
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max(frameHeaderBytes, tileHeaderBytes) + maxChunkBytes)) {}

Result<void> ScreenFramer::sendFrame(std::uint32_t number, std::span<const std::uint8_t> jpeg, MessageSink send) {
  return sendChunks<1>(buffer_.get(), frameHeaderBytes, {jpeg}, [number](std::uint8_t* p) { putU32(p, number); }, send);
}

Result<void> ScreenFramer::sendTile(std::uint32_t messageNumber, const Rect& image, const Rect& tile, bool full,
                                    std::span<const std::uint8_t> jpeg, MessageSink send) {
  const auto record = tileRecordHeader(image, tile, full);
  return sendChunks<2>(
      buffer_.get(), tileHeaderBytes, {std::span<const std::uint8_t>(record), jpeg},
      [messageNumber](std::uint8_t* p) {
        std::memcpy(p, tileMarker.data(), tileMarker.size());
        putU32(p + 4, messageNumber);
      },
      send);
}

}  // namespace qva
