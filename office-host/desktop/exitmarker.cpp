#include "desktop/exitmarker.h"

#include "base/fs.h"
#include "base/timefmt.h"
#include "desktop/statefiles.h"

namespace qva {

const std::string_view exitQuestionText =
    "Exit Quelmar Veraduz Azirer?\n\nQuelmar Tech will not be able to connect to this computer, and anyone "
    "connected now will be disconnected.\n\nTo turn it back on: Start menu > Quelmar Veraduz Azirer > Quelmar "
    "Veraduz Azirer. It also comes back on by itself when the computer restarts.";

std::string exitedFile(const std::string& stateDir) { return fs::join(stateDir, "exited"); }

bool hostExited(const std::string& stateDir) { return fs::exists(exitedFile(stateDir)); }

Result<void> markExited(const std::string& stateDir, std::chrono::system_clock::time_point now) {
  if (auto made = makeStateDir(stateDir); !made) return made;
  CivilTime local = toLocal(now);
  local.nanos = 0;
  return writeStateFile(exitedFile(stateDir), formatRFC3339(local));
}

void clearExited(const std::string& stateDir) { (void)fs::removeFile(exitedFile(stateDir)); }

bool confirmExit(MessageBoxes& boxes, std::chrono::milliseconds timeout) {
  const BoxRequest request{
      .caption = std::string(boxCaption),
      .text = std::string(exitQuestionText),
      // Yes and No, No the default, so that a stray Enter keeps the host on.
      .style = boxYesNo | boxIconWarning | boxDefaultSecond | boxSetForeground | boxTopmost,
      .timeout = timeout,
  };
  return boxes.show(request) == BoxAnswer::yes;
}

}  // namespace qva
