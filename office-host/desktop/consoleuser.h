#pragma once
// Programs started for the person at the computer run as that person, never as this process: the agent
// runs as LocalSystem on the user's desktop, and a program of its own there (an Explorer window, say)
// would hand SYSTEM to whoever sits at the keyboard.

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace qva {

// Nobody is signed in at the console (or their token cannot be had).
const Error& errNobodySignedIn();

class ConsoleUserLauncher {
 public:
  virtual ~ConsoleUserLauncher() = default;
  // Starts program (a full path) with args as the user signed in at the console, on that user's
  // desktop, with that user's environment, and does not wait for it.
  virtual Result<void> start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Windows: the console session's user token (WTSQueryUserToken) on winsta0\default. The Linux build's
// stand-in starts nothing: it appends the program and its arguments, tab-separated, as one line to the
// stand-ins' "console-user-log".
ConsoleUserLauncher& consoleUserLauncher();

// One argument quoted by the rules the C runtime parses command lines with: quotes when it is empty
// or holds a blank, tab or quote; backslashes doubled only before a quote.
std::string quoteWindowsArgument(std::string_view arg);
// The program's path and its arguments, each quoted, separated by blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace qva
