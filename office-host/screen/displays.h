#pragma once
// The displays of the machine, in virtual-desktop coordinates, and the one rule for "which display".

#include <memory>
#include <optional>
#include <vector>

#include "screen/image.h"

namespace qva {

class Displays {
 public:
  virtual ~Displays() = default;
  // The active displays' bounds in the system's order; may be empty if the system reports none.
  virtual std::vector<Rect> bounds() = 0;
  // The virtual screen as the system metrics report it.
  virtual Rect virtualScreen() = 0;
};

// The real displays on Windows; on Linux the virtual screen of the development build.
std::unique_ptr<Displays> systemDisplays();

// How many displays the session counts: 1 when the system reports none, so that display 0 always
// exists for announcements and index checks.
int displayCount(const std::vector<Rect>& bounds);

// The index actually used for `index`: one out of range means display 0.
std::size_t displayIndex(int index, std::size_t count);

// The bounds of display `index` (out of range means display 0); none when the system reports none.
std::optional<Rect> displayAt(const std::vector<Rect>& bounds, int index);

}  // namespace qva
