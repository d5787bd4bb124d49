#pragma once
// The displays of the machine, in virtual-desktop coordinates.

#include <memory>
#include <vector>

namespace qva {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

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

}  // namespace qva
