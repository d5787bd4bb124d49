/*
 * Draws rectangles, images and text into 32-bit pixel buffers in plain memory. drawText looks up
 * glyphs and paints their dots as small squares through fillRect, while fillRect and drawImage
 * both cut their target down with clipToCanvas before touching a pixel. Callers pass drawing
 * coordinates, and pixel addresses are computed only from the clipped canvas coordinates. The
 * canvas's pointer, size and stride must describe real memory, as they are not checked here.
 */
#include "screen/paint.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qva {
namespace {

// Seven rows of five dots, the leftmost dot in bit 4.
using Glyph = std::array<std::uint8_t, glyphHeight>;

struct FontEntry {
  char c;
  Glyph rows;
};

// In '1', row 0x04 reads ..#.. and 0x0C reads .##.. from left to right. The '?' entry must stay,
// because glyphFor falls back to it without a null check.
constexpr FontEntry font[] = {
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0, 0, 0, 0, 0, 0x0C, 0x0C}},
    {',', {0, 0, 0, 0, 0x0C, 0x04, 0x08}},
    {':', {0, 0x0C, 0x0C, 0, 0x0C, 0x0C, 0}},
    {'-', {0, 0, 0, 0x1F, 0, 0, 0}},
    {'/', {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'!', {0x04, 0x04, 0x04, 0x04, 0x04, 0, 0x04}},
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0, 0x04}},
};

// A table indexed by character, built once.
const std::array<const Glyph*, 128>& glyphTable() {
  static const std::array<const Glyph*, 128> table = [] {
    // Starts as null pointers, which glyphFor takes to mean that the font lacks the character.
    std::array<const Glyph*, 128> t{};
    for (const FontEntry& e : font) t[static_cast<unsigned char>(e.c)] = &e.rows;
    // Must follow the loop above, since it copies the capitals' pointers: 'q' then shares the
    // glyph of 'Q'.
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = t[static_cast<unsigned char>(c - 'a' + 'A')];
    return t;
  }();
  return table;
}

const Glyph& glyphFor(char c) {
  const auto& table = glyphTable();
  // Where char is signed, bytes from 0x80 up are negative; as unsigned values they fail the size
  // test and draw as '?'. A character of two UTF-8 bytes therefore draws two question marks.
  const auto u = static_cast<unsigned char>(c);
  const Glyph* g = u < table.size() ? table[u] : nullptr;
  return g ? *g : *table['?'];
}

// r in drawing coordinates, clipped to the canvas, in canvas coordinates.
Rect clipToCanvas(const Canvas& canvas, const Rect& r) {
  // With a 6x4 canvas at origin (10, 20), the rectangle {8, 22, 4, 10} starts at (-2, 2) and is
  // cut to {0, 2, 2, 2}.
  const int x0 = std::max(r.x - canvas.originX, 0), y0 = std::max(r.y - canvas.originY, 0);
  const int x1 = std::min(r.x - canvas.originX + r.w, canvas.width);
  const int y1 = std::min(r.y - canvas.originY + r.h, canvas.height);
  // Nothing left on either axis. Callers test for a width of 0, so a negative one must not get
  // out.
  if (x1 <= x0 || y1 <= y0) return {};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Negative sizes become 0. The buffer is sized from the members, which are declared before it and
// already hold the clamped values. The fill also sets alpha to 255, which the vector alone would
// leave at 0.
PixelImage::PixelImage(int w, int h, Rgb colour)
    : width(std::max(w, 0)), height(std::max(h, 0)), pixels(static_cast<std::size_t>(width) * height * 4) {
  fillRect(canvas(), Rect{0, 0, width, height}, colour);
}

void fillRect(const Canvas& canvas, const Rect& r, Rgb colour) {
  const Rect c = clipToCanvas(canvas, r);
  if (c.w == 0) return;
  std::uint8_t* first = canvas.pixels + static_cast<std::size_t>(c.y) * canvas.stride + static_cast<std::size_t>(c.x) * 4;
  for (int x = 0; x < c.w; ++x) {
    first[x * 4 + 0] = colour.b;
    first[x * 4 + 1] = colour.g;
    first[x * 4 + 2] = colour.r;
    first[x * 4 + 3] = 255;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(c.w) * 4;
  // Only the first row is written pixel by pixel; the rest are copies of it.
  for (int y = 1; y < c.h; ++y) std::memcpy(first + static_cast<std::size_t>(y) * canvas.stride, first, rowBytes);
}

void drawImage(const Canvas& canvas, int x, int y, const ImageView& image) {
  if (!image.valid() || image.empty()) return;
  const Rect c = clipToCanvas(canvas, Rect{x, y, image.width, image.height});
  if (c.w == 0) return;
  // The part of the image cut off at the left and top: drawn at x = 8 on a canvas with originX 10,
  // c.x is 0 and srcX is 0 + 10 - 8 = 2.
  const int srcX = c.x + canvas.originX - x, srcY = c.y + canvas.originY - y;
  for (int row = 0; row < c.h; ++row) {
    // Copies alpha as it is, without blending. The source must not overlap the canvas's memory, as
    // memcpy requires.
    std::memcpy(canvas.pixels + static_cast<std::size_t>(c.y + row) * canvas.stride + static_cast<std::size_t>(c.x) * 4,
                image.pixels + static_cast<std::size_t>(srcY + row) * image.stride + static_cast<std::size_t>(srcX) * 4,
                static_cast<std::size_t>(c.w) * 4);
  }
}

void drawText(const Canvas& canvas, int x, int y, std::string_view text, Rgb colour, int scale) {
  scale = std::max(scale, 1);
  const int advance = glyphAdvance * scale;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int left = x + static_cast<int>(i) * advance;
    // Whole glyphs off the canvas cost nothing.
    if (left - canvas.originX >= canvas.width) break;
    // A glyph left of the canvas is only skipped, as later ones may still show. Past the right
    // edge the loop ends, because positions only grow.
    if (left + advance - canvas.originX <= 0) continue;
    const Glyph& g = glyphFor(text[i]);
    for (int row = 0; row < glyphHeight; ++row) {
      for (int col = 0; col < glyphWidth; ++col) {
        // Column 0 tests bit 4 and column 4 tests bit 0. Each dot is clipped by itself, so a glyph
        // can show in part at an edge.
        if (g[row] & (0x10 >> col)) fillRect(canvas, Rect{left + col * scale, y + row * scale, scale, scale}, colour);
      }
    }
  }
}

// Raises scale to 1 as drawText does, so that measured and drawn widths agree.
int textWidth(std::string_view text, int scale) { return static_cast<int>(text.size()) * glyphAdvance * std::max(scale, 1); }

}  // namespace qva
