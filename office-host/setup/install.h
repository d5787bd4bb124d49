#pragma once
// Installation and upgrade in place (doInstall), and setup's entry (runSetup): elevation, the hand-over to
// SETUP-HERE.ps1, the failure pause and the closing countdown. Everything the flows take from the machine
// comes through SetupEnv, so the order and the texts are tested with fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/product.h"
#include "gateway/provision.h"
#include "setup/console.h"
#include "setup/dialogue.h"
#include "setup/installfiles.h"
#include "setup/machine.h"
#include "setup/removal.h"

namespace qva::setup {

using qva::serviceName;
inline constexpr std::string_view serviceDisplayName = "Quelmar Veraduz Azirer";
inline constexpr std::string_view serviceDescription = "Quelmar Connect office host (secure remote access).";
inline constexpr std::string_view iconFileName = "quelmar-connect.ico";
inline constexpr std::string_view setupScriptName = "SETUP-HERE.ps1";
// Where installation goes when the Program Files folder is unknown.
inline constexpr std::string_view fallbackProgramFiles = "C:\\Program Files";

// Everything setup, installation, uninstallation and the switch take from outside.
struct SetupEnv {
  ConsoleIO io;
  std::function<void(std::string_view)> err;  // standard error
  // A reader of its own over standard input (the pause after a failed installation).
  std::function<std::unique_ptr<InputReader>()> freshReader;
  Machine& machine;
  Clock& clock;
  TechGateway& tech;
  TreeOps& tree;
  std::function<Result<void>(const std::string& gateway, const std::string& code, const std::string& cfgPath)> enroll;
  std::function<std::optional<ProvisioningPackage>()> provisioning;
  std::function<Result<std::string>()> exePath;
  std::string version;
  std::string defaultGateway;
  std::string serviceName{setup::serviceName};  // a test's own service keeps clear of the real one
  std::string fallbackParent{fallbackProgramFiles};
  ExeFileOps exeFiles{};  // how the staged executable is put in place
};

// The installation folder doInstall uses: installDir, or under the fallback parent when it has none.
std::string installRootOf(const SetupEnv& env);

// The icon file from the program's embedded icon data, when that is not empty.
Result<void> writeTrayIcon(const std::string& dir);

// The upgrade banner, with the gateway, the computer and the ask-permission setting when cfgPath loads.
void upgradeNote(const SetupEnv& env, const std::string& cfgPath);

// Stops and deletes the installed service, if any: stop control, up to 20 polls 250 ms apart for the
// stopped state, mark for deletion, 1 s pause. Best effort throughout; true when there was one.
bool stopExistingService(const SetupEnv& env);

// Re-creates the service (an existing one is stopped and deleted first) with the quoted command line,
// retrying the creation for a while when the old one is still marked for deletion, and starts it.
Result<void> installService(const SetupEnv& env, const std::string& exe, const std::string& cfgPath);

// The uninstall entry's values, in the order they are written; the size is the executable's, when known.
std::vector<RegValue> uninstallValues(const std::string& exe, const std::string& version,
                                      std::optional<std::int64_t> exeSize);
// Writes the entry; a failure prints a note only.
void registerUninstall(const SetupEnv& env, const std::string& exe);

// The program's Start-menu folder, and its two shortcuts for exe.
std::string startMenuDir(const SetupEnv& env);
std::vector<Shortcut> startMenuShortcuts(const std::string& dir, const std::string& exe);
Result<void> writeShortcuts(const SetupEnv& env, const std::string& dir, const std::string& exe);
// writeShortcuts into startMenuDir; a failure is logged and printed as a note only.
void writeStartMenu(const SetupEnv& env, const std::string& exe);
// Deletes the Start-menu folder with everything in it, never through a link.
Result<void> removeStartMenu(const SetupEnv& env);

// Installs or upgrades: gateway empty means the default; code is one given on the command line; reenroll
// deletes the old enrollment first. The running executable is held from the start, and the installed copy
// is made from what is held. A provisioning.json gateway other than the default and the given one is
// shown and used only once the person confirms it. An upgrade writes config.json again, unchanged, to
// give it the protected ACL. The new executable is staged beside the target before the old service is
// stopped; when it cannot be put in place after that, the service is made again with the executable
// that is there.
Result<void> doInstall(const SetupEnv& env, const std::string& gateway, const std::string& code, bool reenroll);

// The double-click, --setup and --move: elevation, SETUP-HERE.ps1 or doInstall, then the failure pause or
// the countdown. The script is handed over to only when the running executable is signed and the script
// has the same signer, and PowerShell runs it with -ExecutionPolicy AllSigned; any other script is left
// alone with one line saying so, and the installation runs. Returns the exit status.
int runSetup(const SetupEnv& env, bool move);

// The environment of the program itself (Windows only).
#ifdef _WIN32
SetupEnv& systemSetupEnv();
#endif

}  // namespace qva::setup
