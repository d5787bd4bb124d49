#include "files/worktasks.h"

namespace qva::files {

SerialWorker::SerialWorker() : thread_([this] { loop(); }) {}

SerialWorker::~SerialWorker() { stop(); }

bool SerialWorker::call(const std::function<void()>& work) {
  std::unique_lock lock(mu_);
  // One call at a time: a second caller waits until the slot is free.
  cv_.wait(lock, [&] { return stopping_ || pending_ == nullptr; });
  if (stopping_) return false;
  pending_ = &work;
  const std::uint64_t ticket = ++started_;
  cv_.notify_all();
  // Once the worker has taken the call it runs to the end, stopped or not: work lives in this frame.
  cv_.wait(lock, [&] { return finished_ >= ticket || (stopping_ && taken_ < ticket); });
  if (finished_ >= ticket) return true;
  pending_ = nullptr;  // stopped before the worker took it
  return false;
}

void SerialWorker::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Two callers must not join the one thread together; the second waits here until it has ended.
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || pending_ != nullptr; });
    if (stopping_) return;
    const std::function<void()>* work = pending_;
    pending_ = nullptr;
    ++taken_;
    lock.unlock();
    (*work)();
    lock.lock();
    ++finished_;
    cv_.notify_all();
  }
}

BoundedTasks::BoundedTasks(std::size_t running, std::size_t waiting) : waiting_(waiting) {
  for (std::size_t i = 0; i < running; ++i) threads_.emplace_back([this] { loop(); });
}

BoundedTasks::~BoundedTasks() { stop(); }

bool BoundedTasks::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || accepted_ >= threads_.size() + waiting_) return false;
    ++accepted_;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void BoundedTasks::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  std::lock_guard join(joinMu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BoundedTasks::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    --accepted_;
  }
}

}  // namespace qva::files
