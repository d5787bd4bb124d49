#include "agent/dpi.h"

namespace qva {
// The development build's virtual screen has no scaling.
void becomeDPIAware() {}
}  // namespace qva
