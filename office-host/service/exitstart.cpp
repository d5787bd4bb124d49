#include "service/exitstart.h"

#include "base/logger.h"

namespace qva {

const std::string_view startNotRunningText =
    "The Quelmar Connect service is not running on this computer.\n\nRestart the computer. If it still does not "
    "start, call Quelmar.";
const std::string_view startCouldNotPrefix = "Quelmar Veraduz Azirer could not be started (";
const std::string_view startCouldNotSuffix = ").\n\nRestart the computer to turn it back on.";
const std::string_view startDidNotStartText =
    "Quelmar Veraduz Azirer did not start.\n\nRestart the computer to turn it back on.";
const std::string_view startRunningAgainText =
    "Quelmar Veraduz Azirer is running again.\n\nQuelmar Tech can connect to this computer.";
const std::string_view startAlreadyRunningText = "Quelmar Veraduz Azirer is already running.";

// No button flag is set, which means a box with just OK.
void startMessage(MessageBoxes& boxes, std::string_view text, std::uint32_t icon) {
  (void)boxes.show({.caption = std::string(boxCaption),
                    .text = std::string(text),
                    .style = icon | boxSetForeground | boxTopmost,
                    .timeout = startMessageTimeout});
}

void runStartWith(StartSystem& system) {
  // Asked first: with no service running nobody would take the signal or delete the marker, so
  // waiting would be useless.
  if (!system.serviceRunning()) {
    system.message(startNotRunningText, boxIconWarning);
    return;
  }
  // No marker means nothing to undo. Leaving the event alone here keeps a needless signal from
  // lying pending.
  if (!system.hostExited()) {
    system.message(startAlreadyRunningText, boxIconInformation);
    return;
  }
  if (auto signalled = system.signalStartEvent(); !signalled) {
    system.message(std::string(startCouldNotPrefix) + signalled.error().message() + std::string(startCouldNotSuffix),
                   boxIconWarning);
    return;
  }
  // The marker is looked at before each sleep, so a quick service costs no wait. After 50 sleeps,
  // 10 s, the check below looks once more and catches a deletion during the last one.
  for (int i = 0; i < startPolls && system.hostExited(); ++i) system.sleep(startPollInterval);
  if (system.hostExited()) {
    system.message(startDidNotStartText, boxIconWarning);
  } else {
    system.message(startRunningAgainText, boxIconInformation);
  }
}

bool honourStartRequest(const std::function<bool()>& startRequested, const std::string& stateDir) {
  // Read first, so that a signal is consumed even when there is nothing to undo.
  if (!startRequested() || !hostExited(stateDir)) return false;
  log::line("service: asked to start from the Start menu");
  // This deletion is what the waiting start command polls for.
  clearExited(stateDir);
  return true;
}

}  // namespace qva
