#pragma once
// DPI awareness, set once at start-up before any window or capture: the agent works in physical pixels
// so that captured frames and injected pointer positions agree on every display.

namespace qva {
// Makes the process per-monitor DPI aware where the system allows it, so that screen coordinates are
// physical pixels. Failures are silent: an older system simply stays as it is.
void becomeDPIAware();
}  // namespace qva
