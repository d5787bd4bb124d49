#include "base/fs.h"
#include "base/standins.h"
#include "screen/displays.h"
#include "screen/virtualscreen.h"

namespace qva {
namespace {

class VirtualDisplays final : public Displays {
 public:
  std::vector<Rect> bounds() override {
    if (auto dir = standInDir()) {
      if (auto text = fs::readFile(fs::join(*dir, "displays"), 1 << 16)) {
        if (auto layout = parseDisplayLayout(*text)) return *layout;
      }
    }
    return {Rect{0, 0, 1920, 1080}};
  }

  Rect virtualScreen() override { return boundingBox(bounds()); }
};

}  // namespace

std::unique_ptr<Displays> systemDisplays() { return std::make_unique<VirtualDisplays>(); }

}  // namespace qva
