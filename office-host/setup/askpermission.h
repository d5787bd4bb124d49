#pragma once
// The words of --ask-permission on|off and the command's texts.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva::setup {

// "on"/"yes" ask first (true), "off"/"no" do not (false), compared after lower-casing; anything else,
// empty included, is no setting (the usage line).
std::optional<bool> askPermissionWord(std::string_view word);

// The arguments of the elevated copy: "--ask-permission " and the word lower-cased.
std::string askPermissionRelaunchArgs(std::string_view word);

inline constexpr std::string_view askPermissionUsage = "Usage: quelmar-veraduz-azirer.exe --ask-permission on|off\n";
inline constexpr std::string_view askPermissionFailedFormat = "Could not change the setting: {}\n";
inline constexpr std::string_view askPermissionTurnedOn =
    "Done. Quelmar Tech now needs somebody at this computer to click OK before connecting.\n";
inline constexpr std::string_view askPermissionTurnedOff = "Done. Quelmar Tech can connect to this computer without asking.\n";

// The text after a change: the failure with its error, or the "Done." line for the new setting.
std::string askPermissionResultText(bool on, const std::optional<std::string>& error);

struct SetupEnv;

// Stops the service if it runs, waits for it to stop (up to 40 polls 500 ms apart), and starts it. A
// manager that cannot be reached gives its error unchanged; a missing service "the Quelmar Veraduz Azirer
// service is not installed: %w".
Result<void> restartService(const SetupEnv& env);

// --ask-permission WORD: the usage line for a word not accepted; else, elevated (relaunching itself when
// not), the setting in the installed config.json through the protected writer, the stored approval
// forgotten, the service restarted, the result text and the pause.
void runAskPermission(const SetupEnv& env, std::string_view word);

}  // namespace qva::setup
