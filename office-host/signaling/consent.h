#pragma once
// Asking the person at the computer before a viewer comes in, and remembering a yes for a short while.
//
// The memory is one small file, the grant: {"viewer":"<identity>","until":"<RFC 3339 local time>"},
// compact, keys in that order, no line end. It holds at most one viewer; every write replaces it whole.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

enum class ConsentAnswer : int {
  denied = 0,     // Cancel, the box closed, or it could not be shown
  allowed = 1,    // OK
  timedOut = 2,   // nobody answered within consentWait
  withdrawn = 3,  // the viewer left, or the host stopped, while the question was up
};

// How long the question waits for an answer; the number of seconds is part of its text.
inline constexpr std::chrono::seconds consentWait{60};
// How far ahead every grant write sets its end: long enough to come back after a dropped connection
// or an agent restart on another desktop.
inline constexpr std::chrono::seconds consentGrace{120};
// How often a connected viewer's grant is written again, well inside consentGrace.
inline constexpr std::chrono::seconds consentRefresh{30};

// The question's text, naming who asks ("A Quelmar Tech" when nobody is named).
std::string consentPrompt(std::string_view who);
// who, or "a Quelmar Tech" when it is empty; for the log.
std::string nameOr(std::string_view who);

struct ConsentGrant {
  std::string viewer;
  std::chrono::system_clock::time_point until{};  // the epoch when the file names none

  // viewer is not empty, is the one granted, and now is before the end.
  bool covers(std::string_view viewer, std::chrono::system_clock::time_point now) const;
  // The end no later than now + consentGrace. A further end cannot come from a write at this clock
  // (the clock went back, or the file was made by hand), and is trusted only that far: whoever reads
  // one writes the bounded end back, so that the bound holds from then on rather than moving with now.
  std::chrono::system_clock::time_point trustedUntil(std::chrono::system_clock::time_point now) const;
  bool beyondGrace(std::chrono::system_clock::time_point now) const { return until > trustedUntil(now); }
};

// The grant in the file at path. A missing, unreadable or non-JSON file gives an empty grant; of an
// object, what reads (a string viewer, a string until that is an RFC 3339 time) is kept.
ConsentGrant readGrant(const std::string& path);

// Replaces the grant file with one for viewer until the given time, creating the folder if needed.
// Nothing happens when path or viewer is empty.
Result<void> writeGrant(const std::string& path, std::string_view viewer, std::chrono::system_clock::time_point until);

// The grant file in a state folder.
std::string consentFile(std::string_view stateDir);

// Asks the person at the computer. Blocks until an answer, the time-out or the withdrawal; a
// withdrawal always answers withdrawn.
using ConsentAsker = std::function<ConsentAnswer(const std::string& prompt, std::stop_token withdraw)>;

// The question on this computer's screen, ended by itself after limit (consentWait but in tests).
// Windows: a system-modal OK/Cancel box. The Linux build: the stand-in files in consent_posix.cpp.
ConsentAnswer askConsentOnScreen(const std::string& prompt, std::stop_token withdraw,
                                 std::chrono::milliseconds limit = consentWait);

}  // namespace qva
