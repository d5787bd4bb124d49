#pragma once
// WebRTC peer connections and data channels.
//
// Callbacks arrive on the WebRTC implementation's own threads: messages of one channel one at a
// time and in order, state changes of one connection in order, everything else concurrently. A
// callback must return promptly. Handlers are kept until the connection has finished closing, so
// they capture weak references to whatever owns the connection, never strong ones. Calls on a
// closed connection or channel fail with is(errClosed()).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "net/neterrors.h"

namespace qva::net {

// A STUN or TURN server; TURN servers carry a user name and a password credential, and there is no
// credential at all when the user name is empty.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a password
  bool operator==(const IceServer&) const = default;
};

// One ICE candidate in the W3C RTCIceCandidateInit form.
struct IceCandidate {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed" or "closed".
std::string_view peerStateName(PeerState state);

enum class ChannelState { Connecting, Open, Closing, Closed };

enum class SdpType { Offer, Answer };

// One data channel message; `data` is valid only during the callback.
struct ChannelMessage {
  bool binary = false;
  std::string_view data;
};

// Binary messages laid end to end in one buffer, to be sent together. Reused, it allocates nothing
// once it has grown to the largest batch.
class MessageBatch {
 public:
  void add(std::span<const std::uint8_t> message) {
    bytes_.insert(bytes_.end(), message.begin(), message.end());
    lengths_.push_back(message.size());
  }
  void clear() {
    bytes_.clear();
    lengths_.clear();
  }
  bool empty() const { return lengths_.empty(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<std::size_t>& lengths() const { return lengths_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> lengths_;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual bool ordered() const = 0;
  // Both send one message; the data is copied before the call returns.
  virtual Result<void> sendText(std::string_view text) = 0;
  virtual Result<void> sendBinary(std::string_view bytes) = 0;
  // Sends each message of the batch in order, as sendBinary does, and stops at the first that fails.
  // The connection's own channels do it in one call into the WebRTC layer: each crossing into it
  // costs, and a screen pass has a dozen messages or more.
  virtual Result<void> sendBinaryBatch(const MessageBatch& batch) {
    const char* next = reinterpret_cast<const char*>(batch.bytes().data());
    for (std::size_t length : batch.lengths()) {
      if (auto sent = sendBinary(std::string_view(next, length)); !sent) return sent;
      next += length;
    }
    return {};
  }
  // Bytes queued for sending and not yet handed to the network.
  virtual std::size_t bufferedAmount() = 0;
  // The largest message the other side takes: what its description names (a=max-message-size),
  // kUnnamedMaxMessageSize when it names none, never more than kMaxMessageSizeCap. Known once the
  // connection is up; before, and by default, the unnamed size. A larger message fails to send.
  static constexpr std::size_t kUnnamedMaxMessageSize = 65535;
  static constexpr std::size_t kMaxMessageSizeCap = 262144;
  virtual std::size_t maxMessageSize() { return kUnnamedMaxMessageSize; }
  virtual ChannelState readyState() = 0;
  virtual void close() = 0;
};

struct ChannelHandlers {
  std::function<void()> onOpen;
  // Once per channel, also when its connection closes.
  std::function<void()> onClose;
  std::function<void(const ChannelMessage&)> onMessage;
};

struct PeerHandlers {
  // Each gathered local candidate; the end of gathering is not reported.
  std::function<void(const IceCandidate&)> onCandidate;
  // Connection-state changes, in the order they happen; a state already superseded by the time its
  // turn comes is skipped, never reported late. "closed" is the last.
  std::function<void(PeerState)> onState;
  // A channel the other side created. Returns the handlers for it, which are in place before any of
  // its events is delivered. Left empty, the connection takes no such channels: each is closed as
  // soon as it opens and nothing of it is kept (the host opens every channel it uses itself).
  std::function<ChannelHandlers(std::shared_ptr<DataChannel>)> onDataChannel;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // A channel with the default options (ordered, reliable, negotiated in band). The handlers are
  // in place before any of its events is delivered.
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label,
                                                                 ChannelHandlers handlers) = 0;
  // Both return the SDP text.
  virtual Result<std::string> createOffer() = 0;
  virtual Result<std::string> createAnswer() = 0;
  virtual Result<void> setLocalDescription(SdpType type, const std::string& sdp) = 0;
  // After a failure the connection may hold part of the description: close it.
  virtual Result<void> setRemoteDescription(SdpType type, const std::string& sdp) = 0;
  virtual Result<void> addIceCandidate(const IceCandidate& candidate) = 0;
  virtual PeerState connectionState() = 0;
  // Returns at once; the connection and its channels shut down in the background, and onState
  // may still report "closed" afterwards. Safe to call more than once.
  virtual void close() = 0;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& iceServers,
                                                         PeerHandlers handlers) = 0;
};

// Peer connections through the Go shim.
PeerConnectionFactory& shimPeerConnectionFactory();

}  // namespace qva::net
