#pragma once
// A clock that moves only when slept on, for loops a test runs to their end: a sleep skips straight to
// its deadline, so minutes of back-off and polling pass in no time and the same way every run. An
// optional hook runs as each sleep begins (the test plays the other side there: answers a request,
// queues work, ends the run); a stop requested by then, or before, ends the sleep where it stands.
// Safe to read from other threads while the loop runs (the host's own task sleeps on it).

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace qva::testing {

class SkippingClock final : public Clock {
 public:
  using Dur = time_point::duration;

  explicit SkippingClock(time_point start = time_point{} + std::chrono::hours(1)) : start_(start), now_(start) {}

  // Called as each sleep begins, already counted in sleeps() and lengths(), before the clock moves and
  // without the clock's lock held; now() is still the time the sleep began. Set before the clock is used.
  std::function<void(time_point deadline)> onSleep;

  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      lengths_.push_back(deadline - now_);
    }
    if (onSleep) onSleep(deadline);
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (deadline > now_) now_ = deadline;
    return true;
  }

  // Time that passes while the code under test works, such as a slow request.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Dur>(d);
  }

  time_point start() const { return start_; }
  Dur elapsed() {
    std::lock_guard lock(mu_);
    return now_ - start_;
  }
  int sleeps() {
    std::lock_guard lock(mu_);
    return static_cast<int>(lengths_.size());
  }
  // Each sleep's length as it began (deadline less the time then), in order.
  std::vector<Dur> lengths() {
    std::lock_guard lock(mu_);
    return lengths_;
  }

 private:
  const time_point start_;
  std::mutex mu_;
  time_point now_;
  std::vector<Dur> lengths_;
};

}  // namespace qva::testing
