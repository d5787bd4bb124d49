#pragma once
// The screen channel's messages: JPEGs cut into chunks of at most 16,384 bytes, each sent as one binary
// message behind a small header. All integers are unsigned big-endian.
//
//   frame message:  frame number u32, chunk index u16, chunk count u16, chunk
//   tile message:   FF FF FF F1, tile message number u32, chunk index u16, chunk count u16, chunk
//   tile record (the payload tile messages carry): x, y, width, height, display width, display height
//                   (u16 each, the low 16 bits), full flag u8, then the JPEG
//
// A payload of n bytes makes ceil(n / 16,384) chunks, at least 1 (an empty payload still sends one empty
// chunk), sent in index order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "base/errors.h"
#include "screen/displays.h"

namespace qva {

// Small enough for every browser's data-channel message limit, large enough to keep the count of
// messages per frame low.
inline constexpr std::size_t maxChunkBytes = 16384;
inline constexpr std::size_t frameHeaderBytes = 8;
inline constexpr std::size_t tileHeaderBytes = 12;
inline constexpr std::size_t tileRecordHeaderBytes = 13;
inline constexpr std::array<std::uint8_t, 4> tileMarker{0xFF, 0xFF, 0xFF, 0xF1};

// ceil(length / 16,384), at least 1.
std::size_t chunkCount(std::size_t length);

// A borrowed callable taking one message; never stored, so it costs no allocation. Send errors are the
// callee's to ignore or count.
class MessageSink {
 public:
  template <class F>
    requires std::is_invocable_v<F&, std::span<const std::uint8_t>> && (!std::is_same_v<std::remove_cvref_t<F>, MessageSink>)
  MessageSink(F&& f)  // NOLINT: implicit, so that callers pass lambdas directly
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::span<const std::uint8_t> message) { (*static_cast<std::remove_reference_t<F>*>(o))(message); }) {}

  void operator()(std::span<const std::uint8_t> message) const { call_(object_, message); }

 private:
  void* object_;
  void (*call_)(void*, std::span<const std::uint8_t>);
};

// Writes every message into one buffer of its own, reused: no allocation per message or per payload.
// The message handed to the sink is valid only during that call.
class ScreenFramer {
 public:
  ScreenFramer();

  // Sends the JPEG of frame `number` as frame messages. Fails, sending nothing, for a payload that would
  // need more chunks than a u16 can count.
  Result<void> sendFrame(std::uint32_t number, std::span<const std::uint8_t> jpeg, MessageSink send);

  // Sends a tile record as tile messages numbered `messageNumber`. The tile's offsets are taken from the
  // image's minimum corner; `image` gives the display size written in the record.
  Result<void> sendTile(std::uint32_t messageNumber, const Rect& image, const Rect& tile, bool full,
                        std::span<const std::uint8_t> jpeg, MessageSink send);

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;  // the largest header plus one chunk
};

// The 13-byte header of a tile record.
std::array<std::uint8_t, tileRecordHeaderBytes> tileRecordHeader(const Rect& image, const Rect& tile, bool full);

}  // namespace qva
