#include "base/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace qva {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, WaitEndsAtTheDeadlineOrAtOnceOnStop) {
  Clock& clock = steadyClock();
  std::stop_source running;
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleepFor(20ms, running.get_token()));
  EXPECT_GE(clock.now() - start, 20ms);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleepFor(1h, stopped.get_token()));

  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_FALSE(clock.sleepUntil(clock.now() + 1h, later.get_token()));
}

// A stop that lands while the sleeper is still going to sleep, or just as it wakes, must end the
// sleep every time. (The standard library's stop callbacks lose that wake-up now and then where it
// has no futex, and the sleeper then never returns: base/stopwait.h.)
TEST(SteadyClock, EveryStopEndsTheSleepHoweverItMeetsIt) {
  Clock& clock = steadyClock();
  for (int round = 0; round < 2000; ++round) {
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::jthread sleeper([&] {
      (void)clock.sleepFor(1h, stop.get_token());
      returned = true;
    });
    if (round % 2 == 1) std::this_thread::yield();
    stop.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!returned) {
      // Joining would hang the whole run: report and end it instead.
      std::fprintf(stderr, "round %d: a stopped sleeper never woke\n", round);
      std::abort();
    }
  }
}

}  // namespace
}  // namespace qva
