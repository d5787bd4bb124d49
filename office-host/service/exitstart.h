#pragma once
// Starting again after Exit from the tray. The tray's Exit writes the marker (desktop/exitmarker.h) that
// the service honours by keeping no agent; the Start menu's `--start` signals the service's start event
// and waits for the service to delete the marker. Both ends of that exchange are here: the `--start`
// command's and the service's (the event it holds and the check of each tick).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/product.h"
#include "desktop/exitmarker.h"
#include "desktop/messagebox.h"

namespace qva {

// The `--start` notices only inform: they go by themselves.
inline constexpr std::chrono::milliseconds startMessageTimeout{60'000};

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
// True when the service (serviceName, or `name`) is installed and running.
bool serviceRunning(std::string_view name = serviceName);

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
