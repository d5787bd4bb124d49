#pragma once
// Rectangles and borrowed images: what capture, change detection and encoding hand each other.

#include <cstddef>
#include <cstdint>

namespace qva {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// A borrowed RGBA image, 4 bytes per pixel, origin (0, 0). `pixels` must hold at least
// (height - 1) * stride + width * 4 bytes; bytes between a row's end and the next row (padding)
// are never read. The capture code hands in its own buffers this way, without copies.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;

  Rect bounds() const { return Rect{0, 0, width, height}; }
  bool empty() const { return width <= 0 || height <= 0; }
  // Non-negative size, rows at least width * 4 bytes apart, and pixels for a non-empty image.
  bool valid() const {
    if (width < 0 || height < 0) return false;
    if (empty()) return true;
    return pixels != nullptr && stride >= static_cast<std::size_t>(width) * 4;
  }
};

}  // namespace qva
