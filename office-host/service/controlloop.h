#pragma once
// The service's control loop: one task that serves the control manager's requests, a supervision tick
// every second (Ctrl+Alt+Delete request, start request, the agent) and a heartbeat pass every 30
// seconds. Nothing here knows the platform: the control manager's side comes in as a queue of requests
// and a function that takes status reports, and the rest through small functions and seams.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "service/supervisor.h"

namespace qva {

// The states as the service control manager numbers them.
enum class ServiceState : std::uint32_t { stopped = 1, startPending = 2, stopPending = 3, running = 4 };

// Controls the running service accepts: stop, shutdown and session change (0x85); pause and continue not.
inline constexpr std::uint32_t acceptStop = 0x01, acceptShutdown = 0x04, acceptSessionChange = 0x80;
inline constexpr std::uint32_t acceptedWhileRunning = acceptStop | acceptShutdown | acceptSessionChange;

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  std::uint32_t accepts = 0;
  std::uint32_t exitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// The control manager's command codes that the loop acts on; others are ignored.
inline constexpr std::uint32_t controlStop = 1, controlInterrogate = 4, controlShutdown = 5,
                               controlSessionChange = 14;

struct ControlRequest {
  std::uint32_t command = 0;
  std::uint32_t eventType = 0;  // session change: the terminal-services event code
  ServiceStatus current;        // the status reported last, as the handler saw it
};

// Requests from the control manager's handler to the loop. push() only queues, so the handler returns
// at once whatever the loop is doing.
class ControlQueue {
 public:
  void push(ControlRequest request);
  std::optional<ControlRequest> take();
  // Sleeps on clock until deadline, or until a request is queued (at once if one is waiting).
  void waitUntil(Clock& clock, Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::deque<ControlRequest> requests_;
  std::stop_source wake_;  // a fresh one per wait; push() requests its stop
};

// The service's start event, as the tick consumes it.
class StartSignal {
 public:
  virtual ~StartSignal() = default;
  // A wait with zero time-out: true when signalled, which consumes the signal.
  virtual bool startRequested() = 0;
};

// The 30-second heartbeat keeps the gateway's view of the computer fresh; the one-second tick bounds
// how long an agent death, a desktop switch or a start request waits.
inline constexpr std::chrono::seconds servicePassPeriod{30};
inline constexpr std::chrono::seconds serviceTickPeriod{1};

struct ServiceParts {
  Supervisor& supervisor;
  Clock& clock;
  std::string stateDir;    // the exited marker
  std::string practiceId;  // for the running line
  std::string gateway;
  // Takes a status report for the control manager.
  std::function<void(const ServiceStatus&)> report;
  // One heartbeat: tunnel online (none: left out), desktop session, exited. Bounded in time by the
  // caller, since the loop waits for it.
  std::function<Result<void>(std::optional<bool>, bool, bool)> heartbeat;
  // Serves a pending Ctrl+Alt+Delete request.
  std::function<void()> serveSasRequest;
  // Creates the start event; null when it cannot be had (the maker logs why).
  std::function<std::unique_ptr<StartSignal>()> newStartEvent;
};

// The control handler: start pending, the leftover exit marker, the start event, a first heartbeat
// pass (which launches the first agent), running, then the loop until stop or shutdown, then stop
// pending, the agent stopped, the event closed. Returns the exit code, 0. The caller reports stopped.
std::uint32_t executeService(ServiceParts& parts, ControlQueue& queue);

}  // namespace qva
