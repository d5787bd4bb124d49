#include "base/clock.h"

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

}  // namespace
}  // namespace qva
