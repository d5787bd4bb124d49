/*
 * Supplies the process-wide monotonic clock, whose sleeps end at a deadline or a stop.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

#include "base/stopwait.h"

namespace qva {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    qva::waitUntil(woken, lock, stop, deadline, [] { return false; });
    // Read after the wait, so a stop that arrives together with the deadline still counts as
    // stopped.
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace qva
