#include "base/taskset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace qva {
namespace {

using namespace std::chrono_literals;

TEST(TaskSet, StopAndJoinWaitsForEveryTaskAndThenStartsNone) {
  std::atomic<int> finished{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TaskSet tasks;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tasks.start([&finished, released] {
      released.wait();
      ++finished;
    }));
  auto stopped = std::async(std::launch::async, [&] { tasks.stopAndJoin(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "returned before its tasks ended";
  release.set_value();
  stopped.get();
  EXPECT_EQ(finished, 3);

  bool ran = false;
  EXPECT_FALSE(tasks.start([&] { ran = true; }));
  tasks.stopAndJoin();  // again: harmless
  EXPECT_FALSE(ran);
}

TEST(TaskSet, ATaskThatStopsItsOwnSetIsNotWaitedForByItself) {
  auto tasks = std::make_unique<TaskSet>();
  std::promise<void> stoppedInside;
  ASSERT_TRUE(tasks->start([&] {
    tasks->stopAndJoin();
    stoppedInside.set_value();
  }));
  ASSERT_EQ(stoppedInside.get_future().wait_for(10s), std::future_status::ready) << "the task waited for itself";
  tasks.reset();  // the destructor joins the task that was handed back
}

}  // namespace
}  // namespace qva
