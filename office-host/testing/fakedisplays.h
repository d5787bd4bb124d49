#pragma once
// Displays a test sets: the list of bounds and the system's virtual screen. Shared by the screen, input
// and session tests. Tests change the members only while no other thread reads them.

#include <utility>
#include <vector>

#include "screen/displays.h"

namespace qva::testing {

class FakeDisplays final : public Displays {
 public:
  explicit FakeDisplays(std::vector<Rect> list, Rect virt = {}) : list(std::move(list)), virt(virt) {}

  std::vector<Rect> bounds() override { return list; }
  Rect virtualScreen() override {
    ++virtualScreenCalls;
    return virt;
  }

  std::vector<Rect> list;
  Rect virt;
  int virtualScreenCalls = 0;
};

}  // namespace qva::testing
