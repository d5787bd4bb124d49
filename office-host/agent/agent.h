#pragma once
// The agent: the long-running process in the interactive session.

#include <string>
#include <string_view>

#include "screen/displays.h"

namespace qva {

// What the agent is started with, resolved once by the command line.
struct AgentArgs {
  std::string configPath;  // the config.json to load
  std::string desktop;     // the desktop the agent was started on (--desktop); empty: not watched
  bool preLogon = false;   // on the logon desktop: no tray and no clipboard sharing
  std::string usage;       // printed to standard error when there is no configuration to load
};

// Runs the agent's start-up, waits for the main thread's job to end, then shuts down. Returns the exit
// status; fatal start-up errors end the process with status 1 on their own.
int runAgent(const AgentArgs& args);

// Pre-logon mode, from --prelogon and --desktop: the agent on the logon desktop, whether or not anybody
// is signed in. The service adds --prelogon only when nobody is; a locked computer's agent runs on
// winsta0\Winlogon without it and must still share no clipboard and make no tray there.
bool preLogonMode(bool preLogonFlag, std::string_view desktop);

// Logs each display's bounds and the virtual screen ("display 1: 1920x1080 at (0,0)").
void logDisplays(Displays& displays);

}  // namespace qva
