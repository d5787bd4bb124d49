#include "screen/displays.h"

namespace qva {

int displayCount(const std::vector<Rect>& bounds) { return bounds.empty() ? 1 : static_cast<int>(bounds.size()); }

std::size_t displayIndex(int index, std::size_t count) {
  return index < 0 || static_cast<std::size_t>(index) >= count ? 0 : static_cast<std::size_t>(index);
}

std::optional<Rect> displayAt(const std::vector<Rect>& bounds, int index) {
  if (bounds.empty()) return std::nullopt;
  return bounds[displayIndex(index, bounds.size())];
}

}  // namespace qva
