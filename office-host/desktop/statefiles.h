#pragma once
// The state folder beside the executable: the agent and the service share no memory and leave each
// other small files there (the input desktop to follow, the Ctrl+Alt+Delete request and its result).
// Every function takes the folder, so that tests can use one of their own.

#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

// <exe dir>/state.
std::string stateDir();

// Creates the folder if it is missing (0755 where there are permission bits).
Result<void> makeStateDir(const std::string& dir);

// Writes a whole file in the state folder, readable by all (0644) where there are permission bits: the
// other side may run as another account. The new content replaces the file in one rename, so the other
// side never reads a file half written (an empty result would read as success). The folder must exist.
Result<void> writeStateFile(const std::string& path, std::string_view data);

// The name of the input desktop the agent stood down for, recorded for the service's next launch.
std::string desktopStateFile(const std::string& dir);

// Creates the folder if needed and writes the bare name exactly as given, with no line end.
Result<void> writeDesktopState(const std::string& dir, std::string_view name);
// The recorded name with white space trimmed; empty when the file is missing or unreadable.
std::string readDesktopState(const std::string& dir);
// Deletes the record; a missing file is no error.
void clearDesktopState(const std::string& dir);

// Blanks, tabs and line ends trimmed from both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace qva
