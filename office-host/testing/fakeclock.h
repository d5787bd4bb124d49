#pragma once
// A clock a test moves by hand. Sleepers wake when the time reaches their deadline or their stop is
// requested; waitForSleepers lets a test advance only once a task is waiting.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "base/stopwait.h"

namespace qva::testing {

class FakeClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleepUntil(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    const bool reached = qva::wait(cv_, lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return reached && !stop.stop_requested();
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    cv_.notify_all();
  }

  // Bounded, so that a fault fails the test instead of hanging it.
  bool waitForSleepers(int n, std::chrono::seconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return sleepers_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  int sleepers_ = 0;
};

}  // namespace qva::testing
