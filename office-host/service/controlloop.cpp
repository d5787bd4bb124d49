/*
 * Runs the service on one thread: requests pushed by a handler wait in a locked queue, and the
 * loop in run() takes them between its timed work. After start-up each round serves a waiting
 * request first, then a due heartbeat pass, then a due tick, and sleeps when there is none of
 * these. Both the pass and the tick have the supervisor look after the agent, and the tick adds a
 * pass when that changes the exited state. A stop or shutdown request leaves the loop, and the
 * agent is stopped before run() returns.
 */
#include "service/controlloop.h"

#include <algorithm>

#include "base/format.h"
#include "base/logger.h"
#include "service/exitstart.h"

namespace qva {

void ControlQueue::push(ControlRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  // Ends a wait in progress, whose token came from this source. With nobody waiting it has no
  // effect, since the next wait looks at the queue first.
  wake_.request_stop();
}

std::optional<ControlRequest> ControlQueue::take() {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  ControlRequest r = requests_.front();
  requests_.pop_front();
  return r;
}

void ControlQueue::waitUntil(Clock& clock, Clock::time_point deadline) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (!requests_.empty()) return;
    // A stop source cannot be rearmed once stopped, so a wait needs a new one. It is made under
    // the lock that covered the empty check: a push before it is seen in the queue, a push after
    // it stops this token, and none falls between.
    wake_ = std::stop_source();
    token = wake_.get_token();
  }
  (void)clock.sleepUntil(deadline, token);
}

namespace {

class ServiceLoop {
 public:
  ServiceLoop(ServiceParts& parts, ControlQueue& queue) : p_(parts), queue_(queue) {}

  std::uint32_t run() {
    report({ServiceState::startPending, 0});
    if (hostExited(p_.stateDir)) {
      log::line("service: was exited from the tray; starting again with the service");
      // Must come before the first pass, or the supervisor would still find the marker and keep no
      // agent.
      clearExited(p_.stateDir);
    }
    std::unique_ptr<StartSignal> startEvent = p_.newStartEvent ? p_.newStartEvent() : nullptr;
    heartbeatPass();

    auto nextPass = p_.clock.now() + servicePassPeriod;
    auto nextTick = p_.clock.now() + serviceTickPeriod;
    report({ServiceState::running, acceptedWhileRunning});
    log::printf("service: running for practice {} via {}", quote(p_.practiceId), p_.gateway);

    for (bool serving = true; serving;) {
      if (auto request = queue_.take()) {
        serving = serve(*request);
        continue;
      }
      const auto now = p_.clock.now();
      if (now >= nextPass) {
        heartbeatPass();
        nextPass = following(nextPass, servicePassPeriod, p_.clock.now());
        continue;
      }
      if (now >= nextTick) {
        tick(startEvent.get());
        nextTick = following(nextTick, serviceTickPeriod, p_.clock.now());
        continue;
      }
      queue_.waitUntil(p_.clock, std::min(nextPass, nextTick));
    }

    report({ServiceState::stopPending, 0});
    log::line("service: stopping");
    p_.supervisor.stopAgent();
    startEvent.reset();
    return 0;
  }

 private:
  void report(const ServiceStatus& status) {
    if (p_.report) p_.report(status);
  }

  // Like a ticker: ticks missed while the loop was busy are dropped, the grid is kept.
  static Clock::time_point following(Clock::time_point due, Clock::time_point::duration period, Clock::time_point now) {
    due += period;
    // Example with a 30 s period: due at 30 and finished at 95 gives 60 first, then (35 / 30 + 1)
    // * 30 = 60 more, so the next is 120. A time equal to now counts as missed.
    if (due <= now) due += ((now - due) / period + 1) * period;
    return due;
  }

  // False when the loop is to end.
  bool serve(const ControlRequest& request) {
    switch (request.command) {
      case controlStop:
      case controlShutdown:
        return false;
      case controlInterrogate:
        report(request.current);
        return true;
      case controlSessionChange:
        log::printf("service: session change (event {})", request.eventType);
        heartbeatPass();
        return true;
      default:
        return true;
    }
  }

  void tick(StartSignal* startEvent) {
    if (p_.serveSasRequest) p_.serveSasRequest();
    (void)honourStartRequest([startEvent] { return startEvent && startEvent->startRequested(); }, p_.stateDir);
    // Read after the start request is honoured but before ensureAgent(), so that an exit and a
    // turning back on both show up as a difference.
    const bool before = p_.supervisor.isExited();
    (void)p_.supervisor.ensureAgent();
    // The gateway learns at once that the host was exited or turned back on.
    if (p_.supervisor.isExited() != before) heartbeatPass();
  }

  void heartbeatPass() {
    const bool desktopSession = p_.supervisor.ensureAgent();
    // Read after ensureAgent(), which may just have changed it.
    const bool exited = p_.supervisor.isExited();
    // With an agent due, the agent reports its own connection.
    const std::optional<bool> tunnel = desktopSession ? std::nullopt : std::optional<bool>(false);
    if (!p_.heartbeat) return;
    if (auto sent = p_.heartbeat(tunnel, desktopSession, exited); !sent) {
      log::printf("service: heartbeat: {}", sent.error().message());
    }
  }

  ServiceParts& p_;
  ControlQueue& queue_;
};

}  // namespace

std::uint32_t executeService(ServiceParts& parts, ControlQueue& queue) { return ServiceLoop(parts, queue).run(); }

}  // namespace qva
