#pragma once
// A data channel with no connection behind it, for the code that speaks on one: it keeps what was sent,
// can be told to fail sends and to report a send queue, and plays the WebRTC side's events (open, a
// message) into the handlers it was made with. Sends may come from any thread; the test reads them
// back under the same lock, or waits for them for a bounded time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "net/webrtc.h"

namespace qva::net::testing {

class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label, ChannelHandlers handlers = {})
      : label_(std::move(label)), handlers(std::move(handlers)) {}

  const std::string& label() const override { return label_; }
  bool ordered() const override { return true; }
  Result<void> sendText(std::string_view text) override { return keep(texts_, text); }
  Result<void> sendBinary(std::string_view bytes) override { return keep(binaries_, bytes); }
  std::size_t bufferedAmount() override {
    std::lock_guard lock(mu_);
    ++checks_;
    cv_.notify_all();
    return buffered;
  }
  ChannelState readyState() override { return state; }
  void close() override { state = ChannelState::Closed; }

  // What the WebRTC side would do.
  void open() {
    state = ChannelState::Open;
    if (handlers.onOpen) handlers.onOpen();
  }
  void receive(std::string_view text) {
    if (handlers.onMessage) handlers.onMessage({.binary = false, .data = text});
  }
  // Open without telling the handlers, so that nothing starts on the open and the test drives the
  // code itself.
  void openQuietly() { state = ChannelState::Open; }

  // Sends after the next n fail; breakAfter(0) fails every one from now on.
  void breakAfter(int n) {
    std::lock_guard lock(mu_);
    sendsLeft_ = n;
  }
  std::vector<std::string> sentTexts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::string> sentBinaries() {
    std::lock_guard lock(mu_);
    return binaries_;
  }
  void clearSent() {
    std::lock_guard lock(mu_);
    texts_.clear();
    binaries_.clear();
  }
  // How often the send queue was looked at.
  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // Both bounded, so that a fault fails the test instead of hanging it.
  bool waitForChecks(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return checks_ >= n; });
  }
  bool waitForTexts(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return texts_.size() >= n; });
  }

  static constexpr std::chrono::seconds patience{10};
  ChannelHandlers handlers;  // as given when the channel was made
  std::atomic<ChannelState> state{ChannelState::Connecting};
  std::atomic<std::size_t> buffered{0};  // what bufferedAmount() reports

 private:
  Result<void> keep(std::vector<std::string>& sent, std::string_view message) {
    std::lock_guard lock(mu_);
    if (sendsLeft_ == 0) return fail("send: channel broken");
    if (sendsLeft_ > 0) --sendsLeft_;
    sent.emplace_back(message);
    cv_.notify_all();
    return {};
  }

  const std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<std::string> binaries_;
  int sendsLeft_ = -1;  // no limit
  int checks_ = 0;
};

}  // namespace qva::net::testing
