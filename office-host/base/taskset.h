#pragma once
// Threads owned by one object: started on request, each joined by stopAndJoin() or the destructor,
// never detached. Finished ones are joined as new ones start, so a long life does not pile them up.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qva {

class TaskSet {
 public:
  ~TaskSet() { stopAndJoin(); }
  // Runs fn on a thread of its own; false (and nothing runs) once stopAndJoin() has begun.
  bool start(std::function<void()> fn);
  // Joins every task and starts no more. A task that calls it is not waited for by itself.
  void stopAndJoin();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace qva
