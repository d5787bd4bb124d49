#pragma once
// A clock a test moves by hand, for tasks on threads of their own. Sleepers wake when the time reaches
// their deadline or their stop is requested; waitForSleepers lets a test advance only once a task is
// waiting, and the record of sleeps begun tells which wait a task has reached. (A loop the test runs
// to its end on its own thread wants testing/skippingclock.h instead.)

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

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
    lengths_.push_back(deadline - now_);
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

  // Each sleep's length as it began (deadline less the time then), in order.
  std::vector<time_point::duration> lengths() {
    std::lock_guard lock(mu_);
    return lengths_;
  }
  // How many sleeps of this length have begun.
  int began(std::chrono::nanoseconds length) {
    std::lock_guard lock(mu_);
    return beganLocked(length);
  }
  bool waitBegan(std::chrono::nanoseconds length, int count,
                 std::chrono::seconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return beganLocked(length) >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  int sleepers_ = 0;
  std::vector<time_point::duration> lengths_;

  int beganLocked(std::chrono::nanoseconds length) const {
    int n = 0;
    for (auto l : lengths_) n += l == length;
    return n;
  }
};

}  // namespace qva::testing
