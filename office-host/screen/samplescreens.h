#pragma once
// Synthetic screens for tests and benchmarks: a text-heavy office desktop, a photo-like image and a
// mostly solid screen. Deterministic: the same size gives the same pixels.

#include <vector>

#include "screen/displays.h"
#include "screen/paint.h"

namespace qva {

struct SampleScreen {
  PixelImage image;
  std::vector<Rect> textAreas;  // where small text is drawn, each line's box
  PixelImage ink;               // same size: 255 in the first byte where a letter's dot is, else 0
};

// Windows with title bars, a menu bar and an open menu, lines of small coloured text, a spreadsheet grid,
// desktop icons and a taskbar.
SampleScreen desktopScreen(int width, int height);
// Smooth colour gradients with fine noise, as in a photograph.
SampleScreen photoScreen(int width, int height);
// One colour with a taskbar and a little text.
SampleScreen solidScreen(int width, int height);

}  // namespace qva
