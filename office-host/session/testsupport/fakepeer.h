#pragma once
// Fakes of the WebRTC seam for the session's tests: a peer connection that records what the session
// does with it, and data channels a test opens, feeds and reads.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/webrtc.h"

namespace qva::testing {

class FakeChannel final : public net::DataChannel {
 public:
  FakeChannel(std::string label, net::ChannelHandlers handlers) : label_(std::move(label)), handlers(std::move(handlers)) {}

  const std::string& label() const override { return label_; }
  bool ordered() const override { return true; }
  Result<void> sendText(std::string_view text) override {
    std::lock_guard lock(mu);
    if (failSends) return fail("send: channel broken");
    texts.emplace_back(text);
    return {};
  }
  Result<void> sendBinary(std::string_view bytes) override {
    std::lock_guard lock(mu);
    binaries.emplace_back(bytes);
    return {};
  }
  std::size_t bufferedAmount() override { return buffered; }
  net::ChannelState readyState() override { return state; }
  void close() override { state = net::ChannelState::Closed; }

  // Open without telling the session, so that no capture task starts and a test drives the passes.
  void openQuietly() { state = net::ChannelState::Open; }
  std::vector<std::string> sentBinaries() {
    std::lock_guard lock(mu);
    return binaries;
  }
  void clearSent() {
    std::lock_guard lock(mu);
    binaries.clear();
  }

  // What the WebRTC side would do.
  void open() {
    state = net::ChannelState::Open;
    if (handlers.onOpen) handlers.onOpen();
  }
  void receive(std::string_view text) {
    if (handlers.onMessage) handlers.onMessage({.binary = false, .data = text});
  }

  std::vector<std::string> sentTexts() {
    std::lock_guard lock(mu);
    return texts;
  }

  const std::string label_;
  net::ChannelHandlers handlers;
  std::atomic<net::ChannelState> state{net::ChannelState::Connecting};
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  bool failSends = false;
  std::atomic<std::size_t> buffered{0};
};

class FakePeer final : public net::PeerConnection {
 public:
  explicit FakePeer(net::PeerHandlers handlers) : handlers(std::move(handlers)) {}

  Result<std::shared_ptr<net::DataChannel>> createDataChannel(const std::string& label,
                                                              net::ChannelHandlers h) override {
    if (label == failChannel) return fail("create data channel: refused");
    channels.push_back(std::make_shared<FakeChannel>(label, std::move(h)));
    return std::shared_ptr<net::DataChannel>(channels.back());
  }
  Result<std::string> createOffer() override {
    if (offerError) return fail(*offerError);
    return std::string("v=0 offer-sdp");
  }
  Result<std::string> createAnswer() override { return fail("not the answering side"); }
  Result<void> setLocalDescription(net::SdpType type, const std::string& sdp) override {
    if (localError) return fail(*localError);
    local.emplace_back(type, sdp);
    return {};
  }
  Result<void> setRemoteDescription(net::SdpType type, const std::string& sdp) override {
    if (sdp == "bad") return fail("SetRemoteDescription called with invalid SDP");
    remote.emplace_back(type, sdp);
    return {};
  }
  Result<void> addIceCandidate(const net::IceCandidate& c) override {
    candidates.push_back(c);
    if (c.candidate.empty()) return fail("empty candidate");
    return {};
  }
  net::PeerState connectionState() override { return net::PeerState::New; }
  void close() override { ++closes; }

  FakeChannel& channel(std::string_view label) {
    for (auto& c : channels)
      if (c->label() == label) return *c;
    ADD_FAILURE() << "no channel " << label;
    return *channels.at(0);
  }

  net::PeerHandlers handlers;
  std::string failChannel;
  std::optional<std::string> offerError, localError;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<std::pair<net::SdpType, std::string>> local, remote;
  std::vector<net::IceCandidate> candidates;
  int closes = 0;
};

class FakePeers final : public net::PeerConnectionFactory {
 public:
  Result<std::shared_ptr<net::PeerConnection>> create(const std::vector<net::IceServer>& ice,
                                                      net::PeerHandlers handlers) override {
    iceSeen = ice;
    if (refuse) return fail("create peer connection: no certificate");
    last = std::make_shared<FakePeer>(std::move(handlers));
    last->failChannel = failChannel;
    return std::shared_ptr<net::PeerConnection>(last);
  }
  std::vector<net::IceServer> iceSeen;
  std::shared_ptr<FakePeer> last;
  std::string failChannel;
  bool refuse = false;
};

}  // namespace qva::testing
