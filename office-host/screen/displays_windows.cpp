#include <windows.h>

#include "screen/displays.h"

namespace qva {
namespace {

class WindowsDisplays final : public Displays {
 public:
  std::vector<Rect> bounds() override {
    std::vector<Rect> out;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR, HDC, LPRECT r, LPARAM param) -> BOOL {
          auto* list = reinterpret_cast<std::vector<Rect>*>(param);
          list->push_back(Rect{r->left, r->top, r->right - r->left, r->bottom - r->top});
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
  }

  Rect virtualScreen() override {
    return Rect{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
};

}  // namespace

std::unique_ptr<Displays> systemDisplays() { return std::make_unique<WindowsDisplays>(); }

}  // namespace qva
