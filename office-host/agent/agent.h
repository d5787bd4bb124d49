#pragma once
// The agent: the long-running process in the interactive session.

#include "agent/cli.h"
#include "screen/displays.h"

namespace qva {

// Runs the agent's start-up, waits for the main thread's job to end, then shuts down. Returns the exit
// status; fatal start-up errors end the process with status 1 on their own.
int runAgent(const CommandLine& cmd);

// Logs each display's bounds and the virtual screen ("display 1: 1920x1080 at (0,0)").
void logDisplays(Displays& displays);

}  // namespace qva
