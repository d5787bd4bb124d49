#pragma once
// Exit from the tray and starting again. The person at the computer switches remote access off with
// the tray's Exit (a marker file in the state folder that the service honours by keeping no agent) and
// back on with the Start menu's `--start`, which signals the service's start event and waits for the
// service to delete the marker. Both ends of that exchange are here: the agent's (the question and
// the marker), the `--start` command's, and the service's (the event it holds and the check of each
// tick).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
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

inline constexpr std::string_view boxCaption = "Quelmar Veraduz Azirer";
// Long enough to read the question; a box nobody answers must not keep the host half-stopped.
inline constexpr std::chrono::milliseconds exitQuestionTimeout{120'000};
// The `--start` notices only inform: they go by themselves.
inline constexpr std::chrono::milliseconds startMessageTimeout{60'000};
extern const std::string_view exitQuestionText;

// Asks whether to exit; true only for Yes. No, closing the box, its time-out and a box that cannot be
// shown all count as No.
bool confirmExit(MessageBoxes& boxes, std::chrono::milliseconds timeout = exitQuestionTimeout);

// A `--start` notice with the OK button; the answer is ignored. icon is boxIconWarning or boxIconInformation.
void startMessage(MessageBoxes& boxes, std::string_view text, std::uint32_t icon);

// The `--start` texts.
extern const std::string_view startNotRunningText;
extern const std::string_view startCouldNotPrefix;   // then the system's error text
extern const std::string_view startCouldNotSuffix;
extern const std::string_view startDidNotStartText;
extern const std::string_view startRunningAgainText;
extern const std::string_view startAlreadyRunningText;

// The service's start event: named, auto-reset, held by the service while it runs.
inline constexpr std::string_view startEventName = "Global\\QuelmarVeraduzAzirerStart";
// SYSTEM and Administrators: all; interactive users: SYNCHRONIZE and EVENT_MODIFY_STATE, so a user at
// the computer can signal it but not take it over.
inline constexpr std::string_view startEventSDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;IU)";

// What `--start` needs of the system.
class StartSystem {
 public:
  virtual ~StartSystem() = default;
  virtual bool serviceRunning() = 0;
  virtual bool hostExited() = 0;
  // Opens the start event for signalling, signals it and closes it; the error is worded by the system.
  virtual Result<void> signalStartEvent() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual void message(std::string_view text, std::uint32_t icon) = 0;
};

// The service gets this long to delete the marker: 50 checks 200 ms apart, 10 s in all.
inline constexpr std::chrono::milliseconds startPollInterval{200};
inline constexpr int startPolls = 50;

// The `--start` command's decisions, over the system; the caller exits 0.
void runStartWith(StartSystem& system);

// The service's half, once a tick: consumes a start signal (startRequested) and, when there was one
// and the marker exists, logs "service: asked to start from the Start menu" and deletes the marker.
// Returns whether it deleted it. A signal without a marker is consumed with no effect.
bool honourStartRequest(const std::function<bool()>& startRequested, const std::string& stateDir);
// The service's control loop (controlloop.cpp) calls it on each supervision tick.

#ifdef _WIN32
// True when the service QuelmarVeraduzAzirerService (or `name`) is installed and running.
bool serviceRunning(std::string_view name = "QuelmarVeraduzAzirerService");

// The service's start event. Creation fails when the SDDL cannot be read, when the event cannot be
// made, and when one of that name already existed: an event made first by somebody else is never
// used. Each failure is logged as "service: start event: %v".
class StartEvent {
 public:
  static std::optional<StartEvent> create(std::string_view name = startEventName);
  StartEvent(StartEvent&& other) noexcept;
  StartEvent& operator=(StartEvent&&) = delete;
  ~StartEvent();
  // A wait with zero time-out: true when signalled, which consumes the signal.
  bool startRequested();

 private:
  explicit StartEvent(void* handle) : handle_(handle) {}
  void* handle_;
};

// The `--start` side: opens the event for signalling (not inheritable), signals it and closes it.
Result<void> signalStartEvent(std::string_view name = startEventName);

// The `--start` command: hides the console, then runs runStartWith over the system. Exit status 0.
int runStart();
#endif

}  // namespace qva
