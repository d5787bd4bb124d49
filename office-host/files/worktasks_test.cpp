#include "files/worktasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace qva::files {
namespace {

TEST(SerialWorker, RunsCallsInOrderOnItsOwnThread) {
  SerialWorker worker;
  std::vector<int> order;
  std::thread::id ran;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(worker.call([&, i] {
    order.push_back(i);
    ran = std::this_thread::get_id();
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(ran, std::this_thread::get_id());
  worker.stop();
  bool after = false;
  EXPECT_FALSE(worker.call([&] { after = true; }));
  EXPECT_FALSE(after);
}

TEST(SerialWorker, StopWaitsForTheCallUnderWay) {
  SerialWorker worker;
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    EXPECT_TRUE(worker.call([&] {
      entered.set_value();
      release.get_future().wait();
      finished = true;
    }));
  });
  // The call must be under way before stop is asked for; a stop that came first would have the
  // call refused, and the check on its result would fail.
  entered.get_future().wait();
  std::thread stopper([&] { worker.stop(); });
  release.set_value();
  stopper.join();
  caller.join();
  EXPECT_TRUE(finished);
}

TEST(BoundedTasks, RunsAtMostSoManyAndRefusesBeyondTheQueue) {
  BoundedTasks tasks(2, 3);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;
  auto task = [&] {
    std::unique_lock lock(mu);
    ++running;
    peak = std::max(peak, running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    ++done;
    cv.notify_all();
  };
  EXPECT_TRUE(tasks.submit(task));
  EXPECT_TRUE(tasks.submit(task));
  {
    // Both tasks must have left the queue first. One still waiting there would take one of the
    // three places, and fewer than three of the next five would be accepted.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }));
  }
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += tasks.submit(task) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  {
    std::unique_lock lock(mu);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 5; }));
  }
  EXPECT_EQ(peak, 2);
  tasks.stop();
  EXPECT_FALSE(tasks.submit(task));
}

// stop() from two threads at once, and again afterwards, many times over: joining one thread twice
// ends the process ("No such process"), so this fails loudly before the guard, and the sanitizers watch
// for races on the way.
TEST(WorkTasks, StopFromTwoThreadsAtOnce) {
  for (int round = 0; round < 200; ++round) {
    SerialWorker worker;
    BoundedTasks tasks(2, 2);
    std::atomic<int> ran{0};
    EXPECT_TRUE(worker.call([&] { ++ran; }));
    EXPECT_TRUE(tasks.submit([&] { ++ran; }));
    std::atomic<bool> go{false};
    auto both = [&] {
      while (!go) std::this_thread::yield();
      worker.stop();
      tasks.stop();
    };
    std::thread a(both), b(both);
    go = true;
    a.join();
    b.join();
    worker.stop();
    tasks.stop();
    EXPECT_FALSE(worker.call([&] { ++ran; }));
    EXPECT_FALSE(tasks.submit([&] { ++ran; }));
    EXPECT_GE(ran.load(), 1);
  }
}

}  // namespace
}  // namespace qva::files
