#pragma once
// The threads the files channel does its file work on. Impersonation belongs to a thread, so work done
// as the signed-in user runs on threads this program owns, never on a WebRTC callback thread.

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qva::files {

// One thread that runs calls handed to it one at a time, in order, while the caller waits: the caller
// keeps its order and its back-pressure, the work gets a thread of its own.
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Runs work on the worker and returns when it has run; false (work not run) once stopped.
  bool call(const std::function<void()>& work);
  // Ends the worker after the call under way, if any, and joins it. Idempotent, and safe from two
  // threads at once: each returns once the worker has ended. Never from the worker.
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* pending_ = nullptr;  // the call waiting to run, owned by its caller
  std::uint64_t started_ = 0, taken_ = 0, finished_ = 0;  // calls handed over, taken by the worker, run
  bool stopping_ = false;
  std::mutex joinMu_;  // one joiner at a time; the worker never takes it
  std::thread thread_;
};

// A bounded set of tasks: at most `running` at once on threads it owns, at most `waiting` more queued;
// beyond that a task is refused.
class BoundedTasks {
 public:
  BoundedTasks(std::size_t running, std::size_t waiting);
  ~BoundedTasks();
  BoundedTasks(const BoundedTasks&) = delete;
  BoundedTasks& operator=(const BoundedTasks&) = delete;

  // Queues task; false when the queue is full or the tasks are stopped (task not run).
  bool submit(std::function<void()> task);
  // Drops the queued tasks, waits for the running ones and joins the threads. Idempotent, and safe
  // from two threads at once: each returns once every task thread has ended. Never from a task.
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t waiting_;
  std::size_t accepted_ = 0;  // tasks queued or running
  bool stopping_ = false;
  std::mutex joinMu_;  // one joiner at a time; the task threads never take it
  std::vector<std::thread> threads_;
};

}  // namespace qva::files
