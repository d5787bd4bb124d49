#pragma once
// Change detection for tile mode: a 128-pixel grid over the display image, tiles whose bytes differ
// between two captures, merged into a few rectangles to send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "screen/image.h"

namespace qva {

// The grid's tile: large enough that a 1920x1080 screen is 15x9 tiles, small enough that a caret or a
// menu costs one tile or two.
inline constexpr int tileSize = 128;
// More rectangles than this are replaced by their bounding box: bounds the JPEGs, and so the encoder
// set-up costs and messages, of one pass.
inline constexpr std::size_t maxChangedRects = 24;
// Changed area at or above this share of the image sends the whole image instead: one JPEG of the
// whole costs about what the pieces would, and repaints the viewer in one go.
inline constexpr double wholeImageShare = 0.6;

// One flag per tile, row by row (index ry * cols + rx); non-zero means changed.
struct DirtyGrid {
  int cols = 0;
  int rows = 0;
  std::vector<std::uint8_t> flags;
};

// The rectangles of `cur` to send: empty when nothing changed, cur's whole rectangle when there is no
// usable previous image or its size differs, when changes cover 60 % of the image or more; otherwise at
// most 24 merged rectangles, or else their bounding box. A tile of 0 or less means 128. An unchanged
// screen costs about one memcmp of the image.
std::vector<Rect> changedRects(const std::optional<ImageView>& prev, const std::optional<ImageView>& cur,
                               int tile = tileSize);

// The flag grid over `cur` of tiles whose bytes differ. A `prev` of another size, or an image that is not
// valid(), marks every tile.
DirtyGrid dirtyTiles(const ImageView& prev, const ImageView& cur, int tile = tileSize);

// The pixel rectangle of tile (rx, ry), clipped to `bounds`.
Rect tileRect(const Rect& bounds, int rx, int ry, int tile);

// Whether any byte of `r`'s pixels differs, alpha included. A rectangle not wholly inside both
// images, or an image that is not valid(), counts as changed.
bool tileChanged(const ImageView& prev, const ImageView& cur, const Rect& r);

// Rectangles covering the dirty tiles: horizontal stretches per grid row, each grown downward only while
// the next row has a stretch with exactly the same columns; in order of each run's first row, then column.
// Clipped to `bounds`, empty ones dropped. Flags missing from a short `dirty` count as clean.
// What changedRects makes of a dirty grid over `bounds`: merged rectangles, the whole of `bounds` at 60 %
// or more, their bounding box beyond 24; empty when no tile is dirty.
std::vector<Rect> sendableRects(const DirtyGrid& grid, const Rect& bounds, int tile = tileSize);

std::vector<Rect> mergeDirty(std::span<const std::uint8_t> dirty, int cols, int rows, const Rect& bounds,
                             int tile);

}  // namespace qva
