#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/stoprequest.h"

namespace qva {
namespace {

// A stop request reaches whichever thread waits, whichever thread the signal lands on, and stays: every
// later wait returns at once. A stop of the waiter's own ends its wait without a request.
TEST(StopRequest, AStopEndsTheWaitAndASignalIsARequestForGood) {
  prepareForStopRequests();
  {
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] { return waitForStopRequest(stop.get_token()); });
    stop.request_stop();
    EXPECT_FALSE(waited.get());
  }
  std::stop_source never;
  auto waited = std::async(std::launch::async, [&] { return waitForStopRequest(never.get_token()); });
  // From another thread than the waiter, as the kernel may pick any.
  std::thread([] { ::raise(SIGTERM); }).join();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(waitForStopRequest(never.get_token())) << "still requested";
  waitForStopRequest();  // returns at once
}

}  // namespace
}  // namespace qva
