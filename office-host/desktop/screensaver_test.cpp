/*
 * Runs closeVisibleWindows over a fake desktop, where a window's handle is its index in a list of
 * visibility flags, and compares both the count returned and the handles asked to close.
 */
#include "desktop/screensaver.h"

#include <gtest/gtest.h>

#include <vector>

namespace qva {
namespace {

// A desktop's windows in enumeration order, each visible or not.
class FakeWindows final : public DesktopWindows {
 public:
  std::vector<bool> shown;
  std::vector<Window> closed;
  void forEach(const std::function<void(Window)>& visit) override {
    for (Window w = 0; w < shown.size(); ++w) visit(w);
  }
  // at throws on a handle outside shown, so a made-up one fails the test.
  bool visible(Window w) override { return shown.at(w); }
  void postClose(Window w) override { closed.push_back(w); }
};

TEST(CloseVisibleWindows, EveryVisibleWindowAndNoHiddenOne) {
  struct Case {
    const char* name;
    std::vector<bool> shown;
    std::vector<DesktopWindows::Window> closed;
  } cases[] = {
      {"no windows", {}, {}},
      {"one visible, one hidden", {true, false}, {0}},
      {"hidden first", {false, true}, {1}},
      {"only hidden", {false, false, false}, {}},
      {"several visible", {true, false, true, true}, {0, 2, 3}},
  };
  for (const auto& c : cases) {
    FakeWindows windows;
    windows.shown = c.shown;
    EXPECT_EQ(closeVisibleWindows(windows), static_cast<int>(c.closed.size())) << c.name;
    // Comparing the list as well catches a right count of wrong windows, such as {1} for {0}.
    EXPECT_EQ(windows.closed, c.closed) << c.name;
  }
}

}  // namespace
}  // namespace qva
