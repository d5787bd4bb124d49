/*
 * Each write becomes one stored entry under a mutex, and waiting tests are woken to search
 * everything captured so far, so a line that arrived before the wait began still counts.
 */
#pragma once
// Log lines captured for a test, without their time stamp and program prefix.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/writer.h"

namespace qva::testing {

class LogCapture final : public Writer {
 public:
  // Bound on each wait, so that a fault fails a test instead of hanging it.
  static constexpr std::chrono::seconds patience{10};

  Result<std::size_t> write(std::string_view bytes) override {
    std::string line(bytes);
    // Erases from the start through the first prefix, which takes whatever precedes it too; text
    // without the prefix is kept whole.
    if (auto at = line.find(log::programPrefix); at != std::string::npos) line.erase(0, at + log::programPrefix.size());
    if (line.ends_with('\n')) line.pop_back();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
    // Reports the full input size, although the stored line may be shorter.
    return bytes.size();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::vector<std::string> linesWith(std::string_view part) {
    std::vector<std::string> out;
    // Iterates over a copy, so the mutex is not held during the search.
    for (auto& line : lines())
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

  // Needs the whole stripped line to be equal; false means patience ran out.
  bool waitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return std::ranges::find(lines_, line) != lines_.end(); });
  }

  bool waitForPart(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] {
      return std::ranges::any_of(lines_, [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qva::testing
