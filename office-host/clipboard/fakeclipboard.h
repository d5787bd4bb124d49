#pragma once
// For tests: a machine clipboard the test copies to and fails at will, which records what is written
// and lets a test wait until a watcher has looked at it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"

namespace qva::testing {

class FakeClipboard final : public clipboard::SystemClipboard {
 public:
  // Somebody at the office computer copies text (nullopt: something that is not text).
  void copy(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    ++sequence_;
  }
  void failReads(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    readError_ = std::move(err);
  }
  void failWrites(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(err);
  }

  std::uint64_t sequence() override {
    std::lock_guard lock(mu_);
    ++looks_;
    cv_.notify_all();
    return sequence_;
  }
  Result<std::string> readText() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (readError_) return fail(*readError_);
    if (!text_) return fail(clipboard::errNoText());
    return *text_;
  }
  Result<void> writeText(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (writeError_) return fail(*writeError_);
    writes_.emplace_back(text);
    text_ = std::string(text);
    ++sequence_;
    return {};
  }

  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // How often the sequence number was looked at.
  int looks() {
    std::lock_guard lock(mu_);
    return looks_;
  }
  // Bounded, so that a fault fails the test instead of hanging it.
  bool waitForLooks(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return looks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  std::uint64_t sequence_ = 1;
  std::optional<Error> readError_, writeError_;
  std::vector<std::string> writes_;
  int reads_ = 0;
  int looks_ = 0;
};

}  // namespace qva::testing
