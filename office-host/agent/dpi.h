#pragma once

namespace qva {
// Makes the process per-monitor DPI aware where the system allows it, so that screen coordinates are
// physical pixels. Failures are silent: an older system simply stays as it is.
void becomeDPIAware();
}  // namespace qva
