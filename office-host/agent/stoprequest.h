#pragma once

namespace qva {
// Prepares the process to be told to stop; call on the main thread before any other thread starts.
void prepareForStopRequests();
// Blocks until an interrupt (Ctrl+C, Ctrl+Break) or a termination request (console close, log-off,
// shut-down; SIGINT or SIGTERM on Linux) arrives.
void waitForStopRequest();
}  // namespace qva
