#include "screen/tiles.h"

#include <algorithm>
#include <cstring>

namespace qva {
namespace {

constexpr std::size_t bytesPerPixel = 4;
// Rows compared in one call while a band is unchanged: fewer calls, and a block that differs is read
// twice at most.
constexpr int rowsPerBlock = 16;

int usableTile(int tile) { return tile > 0 ? tile : tileSize; }

// ceil(n / tile) for n >= 0, without overflow for large tiles.
int tileCount(int n, int tile) {
  if (n <= 0) return 0;
  return static_cast<int>((static_cast<std::int64_t>(n) + tile - 1) / tile);
}

// [x0, x1) x [y0, y1) clipped to bounds; empty results are Rect{}. 64-bit so huge tiles cannot overflow.
Rect clipped(const Rect& bounds, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  x0 = std::max<std::int64_t>(x0, bounds.x);
  y0 = std::max<std::int64_t>(y0, bounds.y);
  x1 = std::min<std::int64_t>(x1, static_cast<std::int64_t>(bounds.x) + bounds.w);
  y1 = std::min<std::int64_t>(y1, static_cast<std::int64_t>(bounds.y) + bounds.h);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

bool inside(const Rect& r, const ImageView& img) {
  return r.x >= 0 && r.y >= 0 && static_cast<std::int64_t>(r.x) + r.w <= img.width &&
         static_cast<std::int64_t>(r.y) + r.h <= img.height;
}

const std::uint8_t* row(const ImageView& img, int y) { return img.pixels + static_cast<std::size_t>(y) * img.stride; }

}  // namespace

Rect tileRect(const Rect& bounds, int rx, int ry, int tile) {
  const std::int64_t t = usableTile(tile);
  const std::int64_t x0 = bounds.x + rx * t, y0 = bounds.y + ry * t;
  return clipped(bounds, x0, y0, x0 + t, y0 + t);
}

bool tileChanged(const ImageView& prev, const ImageView& cur, const Rect& r) {
  if (r.w <= 0 || r.h <= 0) return false;
  if (!prev.valid() || !cur.valid() || !inside(r, prev) || !inside(r, cur)) return true;
  const std::size_t offset = static_cast<std::size_t>(r.x) * bytesPerPixel;
  const std::size_t length = static_cast<std::size_t>(r.w) * bytesPerPixel;
  for (int y = r.y; y < r.y + r.h; ++y) {
    if (std::memcmp(row(prev, y) + offset, row(cur, y) + offset, length) != 0) return true;
  }
  return false;
}

// Walks each band of tile rows row by row, comparing each stretch of still-clean tiles with one memcmp:
// an unchanged band costs one memcmp per pixel row, in memory order, and a tile found dirty is not
// compared again. Only a stretch that differs is split into its tiles to find which ones changed.
DirtyGrid dirtyTiles(const ImageView& prev, const ImageView& cur, int tile) {
  const int t = usableTile(tile);
  DirtyGrid grid;
  grid.cols = tileCount(cur.width, t);
  grid.rows = tileCount(cur.height, t);
  const std::size_t cols = static_cast<std::size_t>(grid.cols);
  grid.flags.assign(cols * static_cast<std::size_t>(grid.rows), 0);
  if (grid.flags.empty()) return grid;
  if (!prev.valid() || !cur.valid() || prev.width != cur.width || prev.height != cur.height) {
    std::fill(grid.flags.begin(), grid.flags.end(), 1);
    return grid;
  }

  const std::size_t rowBytes = static_cast<std::size_t>(cur.width) * bytesPerPixel;
  const std::size_t tileBytes = static_cast<std::size_t>(t) * bytesPerPixel;
  auto tileStart = [&](std::size_t rx) { return rx * tileBytes; };
  auto tileEnd = [&](std::size_t rx) { return std::min(rowBytes, (rx + 1) * tileBytes); };
  const bool contiguous = prev.stride == rowBytes && cur.stride == rowBytes;

  for (int ry = 0; ry < grid.rows; ++ry) {
    std::uint8_t* band = grid.flags.data() + static_cast<std::size_t>(ry) * cols;
    std::size_t clean = cols;
    const int y0 = static_cast<int>(static_cast<std::int64_t>(ry) * t);
    const int y1 = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(y0) + t, cur.height));
    for (int y = y0; y < y1 && clean > 0; ++y) {
      // Rows stored back to back in both images: while the whole band is clean, compare a block of
      // rows in one call, and go row by row only through a block that differs.
      if (contiguous && clean == cols && y % rowsPerBlock == 0 && y + rowsPerBlock <= y1) {
        const std::size_t at = static_cast<std::size_t>(y) * rowBytes;
        if (std::memcmp(prev.pixels + at, cur.pixels + at, rowBytes * rowsPerBlock) == 0) {
          y += rowsPerBlock - 1;
          continue;
        }
      }
      const std::uint8_t* a = row(prev, y);
      const std::uint8_t* b = row(cur, y);
      std::size_t rx = 0;
      while (rx < cols) {
        if (band[rx]) {
          ++rx;
          continue;
        }
        std::size_t end = rx + 1;
        while (end < cols && !band[end]) ++end;
        const std::size_t from = tileStart(rx), to = tileEnd(end - 1);
        if (std::memcmp(a + from, b + from, to - from) != 0) {
          for (std::size_t i = rx; i < end; ++i) {
            const std::size_t s = tileStart(i);
            if (end - rx == 1 || std::memcmp(a + s, b + s, tileEnd(i) - s) != 0) {
              band[i] = 1;
              --clean;
            }
          }
        }
        rx = end;
      }
    }
  }
  return grid;
}

std::vector<Rect> mergeDirty(std::span<const std::uint8_t> dirty, int cols, int rows, const Rect& bounds,
                             int tile) {
  struct Run {
    int x0, x1, y0, y1;
  };
  std::vector<Run> runs;
  if (cols <= 0 || rows <= 0) return {};
  auto isDirty = [&](int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x);
    return i < dirty.size() && dirty[i] != 0;
  };

  // Runs that reached the row above, in column order: a segment can only extend one of these, and at
  // most one can have its exact columns, so a forward scan finds it without searching every run.
  std::vector<std::size_t> open, next;
  for (int y = 0; y < rows; ++y) {
    next.clear();
    std::size_t p = 0;
    for (int x = 0; x < cols;) {
      if (!isDirty(x, y)) {
        ++x;
        continue;
      }
      const int j = x;
      while (x < cols && isDirty(x, y)) ++x;
      const int k = x;
      while (p < open.size() && runs[open[p]].x0 < j) ++p;
      if (p < open.size() && runs[open[p]].x0 == j && runs[open[p]].x1 == k) {
        runs[open[p]].y1 = y + 1;
        next.push_back(open[p]);
      } else {
        runs.push_back(Run{j, k, y, y + 1});
        next.push_back(runs.size() - 1);
      }
    }
    open.swap(next);
  }

  const std::int64_t t = usableTile(tile);
  std::vector<Rect> out;
  out.reserve(runs.size());
  for (const Run& r : runs) {
    Rect rect = clipped(bounds, bounds.x + r.x0 * t, bounds.y + r.y0 * t, bounds.x + r.x1 * t, bounds.y + r.y1 * t);
    if (rect.w > 0 && rect.h > 0) out.push_back(rect);
  }
  return out;
}

std::vector<Rect> changedRects(const std::optional<ImageView>& prev, const std::optional<ImageView>& cur, int tile) {
  // An empty image has nothing to send, whatever came before it.
  if (!cur || cur->empty()) return {};
  if (!prev || prev->width != cur->width || prev->height != cur->height) return {cur->bounds()};
  const int t = usableTile(tile);

  return sendableRects(dirtyTiles(*prev, *cur, t), cur->bounds(), t);
}

std::vector<Rect> sendableRects(const DirtyGrid& grid, const Rect& bounds, int tile) {
  if (std::none_of(grid.flags.begin(), grid.flags.end(), [](std::uint8_t f) { return f != 0; })) return {};
  const int t = usableTile(tile);
  std::vector<Rect> rects = mergeDirty(grid.flags, grid.cols, grid.rows, bounds, t);
  std::int64_t changed = 0;
  for (const Rect& r : rects) changed += static_cast<std::int64_t>(r.w) * r.h;
  const std::int64_t area = static_cast<std::int64_t>(bounds.w) * bounds.h;
  if (static_cast<double>(changed) >= wholeImageShare * static_cast<double>(area)) return {bounds};
  if (rects.size() <= maxChangedRects) return rects;

  int x0 = rects[0].x, y0 = rects[0].y, x1 = rects[0].x + rects[0].w, y1 = rects[0].y + rects[0].h;
  for (const Rect& r : rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.w);
    y1 = std::max(y1, r.y + r.h);
  }
  return {Rect{x0, y0, x1 - x0, y1 - y0}};
}

}  // namespace qva
