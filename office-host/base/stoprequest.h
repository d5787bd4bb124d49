#pragma once
// The process's stop request: Ctrl+C, Ctrl+Break, console close, log-off and shut-down on Windows, SIGINT
// and SIGTERM on Linux, turned into one wait that the main thread (the agent in pre-logon mode, the Linux
// service) can block on and another thread can end.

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
