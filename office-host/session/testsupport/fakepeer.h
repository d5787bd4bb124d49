#pragma once
// Fakes of the WebRTC seam for the session's tests: a peer connection that records what the session
// does with it, and its data channels (the shared FakeDataChannel) that a test opens, feeds and reads.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/testsupport/fakedatachannel.h"
#include "net/webrtc.h"

namespace qva::testing {

using FakeChannel = net::testing::FakeDataChannel;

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
