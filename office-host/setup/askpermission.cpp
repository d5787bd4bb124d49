/*
 * Turns the word given on the command line into a changed setting and a restarted service.
 * runAskPermission checks the word before elevation, so a word it does not accept ends at the
 * usage line without a relaunch. The elevated copy gets the lower-cased word and parses it again
 * from the start. One optional error carries a failure of the write or of the restart, and the
 * closing text is chosen by it.
 */
#include "setup/askpermission.h"

#include <fmt/format.h>

#include <chrono>
#include <stop_token>

#include "base/fs.h"
#include "config/config.h"
#include "setup/console.h"
#include "setup/install.h"

namespace qva::setup {

std::optional<bool> askPermissionWord(std::string_view word) {
  const std::string w = asciiLower(word);
  if (w == "on" || w == "yes") return true;
  if (w == "off" || w == "no") return false;
  return std::nullopt;
}

std::string askPermissionRelaunchArgs(std::string_view word) { return "--ask-permission " + asciiLower(word); }

std::string askPermissionResultText(bool on, const std::optional<std::string>& error) {
  if (error) return fmt::format(fmt::runtime(askPermissionFailedFormat), *error);
  return std::string(on ? askPermissionTurnedOn : askPermissionTurnedOff);
}

}  // namespace qva::setup

namespace qva::setup {

namespace {
// Up to 20 s for the service to stop before it is started again.
constexpr int restartPolls = 40;
constexpr auto restartPollPause = std::chrono::milliseconds(500);
}  // namespace

Result<void> restartService(const SetupEnv& env) {
  auto manager = env.machine.services.connect();
  if (!manager) return fail(manager.error());
  auto service = (*manager)->open(env.serviceName);
  if (!service) return fail(wrap(service.error(), "the Quelmar Veraduz Azirer service is not installed"));
  // A query that fails skips the stop and the wait, and start alone then decides the result.
  if (auto state = (*service)->query(); state && *state != ServiceState::stopped) {
    (*service)->sendStop();
    for (int i = 0; i < restartPolls; ++i) {
      auto now = (*service)->query();
      if (now && *now == ServiceState::stopped) break;
      (void)env.clock.sleepFor(restartPollPause, std::stop_token{});
    }
  }
  // Also reached when the polls run out; the error of a start refused then goes to the caller.
  return (*service)->start();
}

void runAskPermission(const SetupEnv& env, std::string_view word) {
  const auto on = askPermissionWord(word);
  if (!on) {
    env.io.out(askPermissionUsage);
    return;
  }
  if (!env.machine.elevation.isElevated()) {
    env.machine.elevation.relaunchElevatedWith(askPermissionRelaunchArgs(word));
    return;
  }
  const std::string dir = env.machine.folders.installDir;
  std::optional<std::string> error;
  if (auto r = setAskPermission(fs::join(dir, "config.json"), *on); !r) {
    error = r.error().message();
  } else {
    (void)fs::removeFile(fs::join(fs::join(dir, "state"), "consent-grant"));
    // The new setting and the removed grant stay as they are when the restart fails; only the
    // printed text tells of it.
    if (auto restarted = restartService(env); !restarted) error = restarted.error().message();
  }
  env.io.out(askPermissionResultText(*on, error));
  env.io.out("\nPress Enter to close...");
  (void)env.io.reader->readLine();
}

}  // namespace qva::setup
