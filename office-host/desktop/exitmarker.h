#pragma once
// Exit from the tray, the half that the agent and the service share: the marker file in the state
// folder (statefiles.h) that the tray's Exit writes and the service honours by keeping no agent, and
// the question the tray asks before writing it. The service's half (the start event, `--start`) is in
// service/exitstart.h.

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "desktop/messagebox.h"

namespace qva {

// <state dir>/exited.
std::string exitedFile(const std::string& stateDir);
// True when the marker exists.
bool hostExited(const std::string& stateDir);
// Creates the folder if needed and writes the marker: the local time of `now` in RFC 3339 with
// seconds, no line end. Replaces an earlier marker.
Result<void> markExited(const std::string& stateDir,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Deletes the marker; errors, a missing file included, are ignored.
void clearExited(const std::string& stateDir);

// The caption of the exit question and of the `--start` notices.
inline constexpr std::string_view boxCaption = "Quelmar Veraduz Azirer";
// Long enough to read the question; a box nobody answers must not keep the host half-stopped.
inline constexpr std::chrono::milliseconds exitQuestionTimeout{120'000};
extern const std::string_view exitQuestionText;

// Asks whether to exit; true only for Yes. No, closing the box, its time-out and a box that cannot be
// shown all count as No.
bool confirmExit(MessageBoxes& boxes, std::chrono::milliseconds timeout = exitQuestionTimeout);

}  // namespace qva
