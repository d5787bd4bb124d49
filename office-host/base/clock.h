#pragma once
// Time as the program's loops see it: the heartbeat, the signaling host's back-off and the screen
// stream's ticks all read and wait through this one seam, so their tests can move time at will.

#include <chrono>
#include <stop_token>

namespace qva {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks until deadline or until stop is requested, whichever comes first; false when stopped.
  virtual bool sleepUntil(time_point deadline, std::stop_token stop) = 0;
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    return sleepUntil(now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), std::move(stop));
  }
};

// The monotonic clock, woken at once by a stop request. Process-wide and thread-safe.
Clock& steadyClock();

}  // namespace qva
