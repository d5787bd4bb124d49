#pragma once
// The development build's virtual screen: displays laid out as "WxH+X+Y" entries separated by blanks,
// commas or line feeds, read from the file "displays" in the stand-ins' folder. Without that file there
// is one 1920x1080 display at (0,0).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "screen/capture.h"
#include "screen/displays.h"
#include "screen/paint.h"

namespace qva {

Result<std::vector<Rect>> parseDisplayLayout(std::string_view text);
// The bounding box of the displays, as the system reports the virtual screen.
Rect boundingBox(const std::vector<Rect>& displays);

// What the virtual screen shows: a background colour, then items painted in order, in virtual-desktop
// coordinates. It is described line by line ('#' starts a comment):
//   background R G B
//   image X Y FILE                    binary PPM (P6, maxval 255) from the stand-ins' folder
//   rect X Y W H R G B
//   text X Y SCALE R G B WORDS...     5x7 font, SCALE pixels per dot
//   counter X Y W H PERIOD_MS R G B   a box showing clock / PERIOD_MS, so it changes every PERIOD_MS
//   pointer SIZE R G B                a SIZE x SIZE square (1 to 64) with its top-left corner at the
//                                     last absolute pointer position the input stand-in injected,
//                                     painted over everything else; at most once. Off without this line,
//                                     and nothing is painted before the first injected move.
// The clock is in milliseconds, given to renderScene, so that tests can make the content exact.
struct SceneItem {
  enum class Kind { image, rect, text, counter };
  Kind kind = Kind::rect;
  Rect area;  // an image's size comes from its file
  Rgb colour;
  int scale = 1;
  std::int64_t periodMs = 0;
  std::string text;  // the words of a text, the file name of an image
  PixelImage image;  // an image's pixels, once loaded
};

// The stand-in pointer: a stand-in for the cursor the real screen would show, so that a viewer can see
// its pointer moves arrive.
struct ScenePointer {
  int size = 0;
  Rgb colour;
  bool operator==(const ScenePointer&) const = default;
};

// A position in virtual-desktop pixels.
struct PointerPosition {
  int x = 0, y = 0;
  bool operator==(const PointerPosition&) const = default;
};

struct ScreenScene {
  Rgb background{0x1E, 0x46, 0x6E};
  std::vector<SceneItem> items;
  std::optional<ScenePointer> pointer;
};

// Images are named, not loaded: the caller reads their files.
Result<ScreenScene> parseScreenScene(std::string_view text);
// A binary PPM (P6) with a maxval of 255, as B,G,R,A pixels.
Result<PixelImage> parsePpm(std::string_view bytes);
// The scene without a description file: the background and a counter that changes every second.
ScreenScene defaultScreenScene();
// Paints the part of the scene the canvas covers, as it is at clock nowMs, with the scene's pointer (if it
// has one) at `pointerAt` (if known).
void renderScene(const ScreenScene& scene, const Canvas& canvas, std::int64_t nowMs,
                 std::optional<PointerPosition> pointerAt = std::nullopt);
// The text a counter shows at nowMs.
std::string counterText(const SceneItem& counter, std::int64_t nowMs);

// The virtual screen as a capturer: the scene described by the file "screen" in `dir`, read again when
// that file or an image it names changes; without the file, defaultScreenScene(). `nowMs` is the scene's
// clock; `pointerAt` says where a scene's pointer goes (none: not painted). The system's capturer reads
// the input stand-in's last injected position (screen/injectedpointer_posix.h).
std::unique_ptr<ScreenCapturer> newVirtualScreenCapturer(std::string dir, std::function<std::int64_t()> nowMs,
                                                         std::function<std::optional<PointerPosition>()> pointerAt = {});

}  // namespace qva
