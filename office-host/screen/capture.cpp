#include "screen/capture.h"

namespace qva {

Rect displayBoundsAt(Displays& displays, int index) { return displayAt(displays.bounds(), index).value_or(Rect{}); }

}  // namespace qva
