#pragma once

#include <stop_token>

namespace qva {
// Prepares the process to be told to stop; call on the main thread before any other thread starts.
void prepareForStopRequests();
// Blocks until an interrupt (Ctrl+C, Ctrl+Break) or a termination request (console close, log-off,
// shut-down; SIGINT or SIGTERM on Linux) arrives.
void waitForStopRequest();
// As above, but also returns when stop is requested: true for a stop request, false for stop. One
// waiter at a time.
bool waitForStopRequest(std::stop_token stop);
}  // namespace qva
