#pragma once
// The development build's virtual screen: displays laid out as "WxH+X+Y" entries separated by blanks,
// commas or line feeds, read from the file "displays" in the stand-ins' folder. Without that file there
// is one 1920x1080 display at (0,0).

#include <string_view>
#include <vector>

#include "base/errors.h"
#include "screen/displays.h"

namespace qva {

Result<std::vector<Rect>> parseDisplayLayout(std::string_view text);
// The bounding box of the displays, as the system reports the virtual screen.
Rect boundingBox(const std::vector<Rect>& displays);

}  // namespace qva
