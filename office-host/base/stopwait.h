#pragma once
// Waiting on a condition variable until a predicate holds, a stop is requested or a deadline passes.
//
// std::condition_variable_any's stop-token waits register a std::stop_callback, whose destructor waits
// on a semaphore when the callback is running on the requesting thread. Where libstdc++ has no futex
// (the MinGW build), that semaphore's wake-up is sent without its lock and can be lost, and the waiting
// thread then sleeps for ever: a thread stopped at the wrong moment never ends. There the stop is
// polled instead, every stopPoll; elsewhere the standard wait wakes at once. Code in this project waits
// for stops through these functions and registers no std::stop_callback of its own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qva {

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_PLATFORM_WAIT)
inline constexpr bool stopWakesAreReliable = false;
#else
inline constexpr bool stopWakesAreReliable = true;
#endif

// How late a stop may be noticed where it is polled; short against any stop a person waits for.
inline constexpr std::chrono::milliseconds stopPoll{50};

// Returns pred() as the wait ends: true when it holds, false on a stop or at the deadline.
template <class WaitClock, class Duration, class Pred>
bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
               std::chrono::time_point<WaitClock, Duration> deadline, Pred pred) {
  if constexpr (stopWakesAreReliable) {
    return cv.wait_until(lock, stop, deadline, std::move(pred));
  } else {
    while (!pred()) {
      if (stop.stop_requested()) return false;
      const auto now = WaitClock::now();
      if (now >= deadline) return false;
      const auto slice = std::min<std::chrono::time_point<WaitClock, Duration>>(
          deadline, std::chrono::time_point_cast<Duration>(now + stopPoll));
      cv.wait_until(lock, slice);
    }
    return true;
  }
}

template <class Rep, class Period, class Pred>
bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
             std::chrono::duration<Rep, Period> timeout, Pred pred) {
  return waitUntil(cv, lock, std::move(stop), std::chrono::steady_clock::now() + timeout, std::move(pred));
}

// No deadline.
template <class Pred>
bool wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop, Pred pred) {
  if constexpr (stopWakesAreReliable) {
    return cv.wait(lock, stop, std::move(pred));
  } else {
    while (!pred()) {
      if (stop.stop_requested()) return false;
      cv.wait_for(lock, stopPoll);
    }
    return true;
  }
}

}  // namespace qva
