#pragma once
// Uninstallation: --uninstall [--quiet]. The service, every other running copy, the scheduled task, the
// uninstall entry, the shortcuts and the installation folder go; the gateway is not told. The executable
// that runs this usually lies in the folder it removes, so its own file and the folder are left to a
// detached command interpreter that waits for this process to end; that remover is started as the very
// last act, after any pause, or as soon as the console is closed or Ctrl+C is pressed at the pause. Both
// are marked for deletion at the next restart before the pause, in case no remover ever runs.

#include <string>
#include <vector>

#include "base/errors.h"
#include "setup/install.h"
#include "setup/removal.h"

namespace qva::setup {

// taskkill's arguments: every copy of the program but this process.
std::vector<std::string> taskkillArgs(std::uint32_t ownPid);
// schtasks' arguments: the program's scheduled task, if there is one.
std::vector<std::string> schtasksArgs();

// The remover's whole command line for the installation folder: about three seconds of pings, then rmdir.
// A folder name cmd would read as more than a name (a quote or a percent sign) is refused.
Result<std::string> removerCommandLine(const std::string& installDir);

// The removal in its order; every step is best effort but the last, whose result is returned.
Result<InstallDirRemoval> doUninstall(const SetupEnv& env);

// The whole command: elevation, the question, doUninstall, the result lines, the pause, and the remover
// when the running executable stayed behind. Returns the exit status (1 after a failed removal).
int runUninstall(const SetupEnv& env, bool quiet);

}  // namespace qva::setup
