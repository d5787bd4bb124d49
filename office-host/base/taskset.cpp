#include "base/taskset.h"

namespace qva {

bool TaskSet::start(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Joined outside the lock, when `finished` goes; they have returned or are about to.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (*it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([fn = std::move(fn), done] {
                      fn();
                      *done = true;
                    })});
  return true;
}

void TaskSet::stopAndJoin() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  for (auto& task : all) {
    if (task.thread.get_id() == std::this_thread::get_id()) {
      // Cannot join itself: handed back, to be joined by a later call or the destructor.
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      continue;
    }
    if (task.thread.joinable()) task.thread.join();
  }
}

}  // namespace qva
