#pragma once
// Drawing into B,G,R,A pixel buffers: solid rectangles, images and text in a small 5x7 bitmap font.
// The virtual screen of the development build paints its content with these, and the tests and
// benchmarks build desktop-like images with them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "screen/image.h"

namespace qva {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A writable B,G,R,A buffer. Its pixel (0, 0) sits at (originX, originY) of the drawing coordinates, so
// that a capture of a rectangle paints content placed in virtual-desktop coordinates. Drawing is
// clipped to the buffer.
struct Canvas {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int originX = 0;
  int originY = 0;
};

// An owned B,G,R,A image, rows width * 4 bytes apart.
struct PixelImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  PixelImage() = default;
  PixelImage(int w, int h, Rgb colour = {});
  ImageView view() const { return ImageView{pixels.data(), width, height, static_cast<std::size_t>(width) * 4}; }
  Canvas canvas() { return Canvas{pixels.data(), width, height, static_cast<std::size_t>(width) * 4}; }
};

inline constexpr int glyphWidth = 5;
inline constexpr int glyphHeight = 7;
// One blank column between letters.
inline constexpr int glyphAdvance = 6;

// Fills r with colour, alpha 255.
void fillRect(const Canvas& canvas, const Rect& r, Rgb colour);
// Copies a B,G,R,A image with its top-left corner at (x, y).
void drawImage(const Canvas& canvas, int x, int y, const ImageView& image);
// Draws text with its top-left corner at (x, y); each font dot is scale x scale pixels. Lower-case
// letters are drawn as capitals, characters the font lacks as '?'. Only the dots are painted.
void drawText(const Canvas& canvas, int x, int y, std::string_view text, Rgb colour, int scale = 1);
// The width drawText covers, trailing blank column included.
int textWidth(std::string_view text, int scale = 1);

}  // namespace qva
