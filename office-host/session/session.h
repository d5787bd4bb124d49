#pragma once
// One viewer's peer session: a WebRTC peer connection with the channels input, control, screen
// and files, the signal payloads that set it up, and the control channel.
//
// The office side always offers and always creates the channels; the viewer answers. The
// WebRTC implementation calls the handlers on its own threads: one message at a time per
// channel, everything else concurrently. The host's task calls start(), handleSignal() and
// close(). The session lock `mu_` guards the per-viewer state below; no lock is held while a
// message is sent, and close() never takes the host lock nor waits for anything.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "gateway/ticket.h"
#include "input/inputsink.h"
#include "net/webrtc.h"
#include "screen/displays.h"
#include "signaling/host.h"

namespace qva {

// The channels in the order they are created.
inline constexpr std::string_view channelInput = "input";
inline constexpr std::string_view channelControl = "control";
inline constexpr std::string_view channelScreen = "screen";
inline constexpr std::string_view channelFiles = "files";

// What a session reaches the machine through. Empty members get the real thing.
struct SessionDeps {
  net::PeerConnectionFactory* peers = nullptr;  // default: the shim's
  std::shared_ptr<Displays> displays;           // default: systemDisplays()
  std::shared_ptr<input::InputSink> input;      // default: systemInputSink()
  // The agent runs on the logon desktop: no clipboard sharing.
  bool preLogon = false;
};

// Fills the empty members of deps with the real thing.
SessionDeps withSystemDefaults(SessionDeps deps);

class Session final : public HostSession, public std::enable_shared_from_this<Session> {
 public:
  // The peer connection with the given STUN and TURN servers, and its four channels. send
  // delivers one signal payload to this viewer.
  static Result<std::shared_ptr<Session>> create(const std::vector<IceServer>& iceServers, SessionSend send,
                                                 SessionDeps deps);

  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Creates the offer, sets it as the local description and sends it; candidates trickle after.
  Result<void> start() override;
  void handleSignal(const json::Value& payload) override;
  void close() override;

  // One JSON value as a text message on `control`, if it is open; failures are dropped.
  void sendControl(const json::Value& value);
  // Announces the displays on `control`.
  void sendDisplays();
  int currentDisplay() const;
  // Streams display `index` from the next capture tick; out-of-range indexes are ignored.
  void setDisplay(std::int64_t index);

  struct TileState {
    bool useTiles = false;
    bool forceKey = false;
  };
  TileState tileState() const;

  // Use create().
  struct Private;
  Session(const Private&, SessionSend send, SessionDeps deps);

 private:
  Result<void> open(const std::vector<IceServer>& iceServers);

  void onCandidate(const net::IceCandidate& candidate);
  void onConnectionState(net::PeerState state);
  void onControlOpen();
  void onControlMessage(const net::ChannelMessage& message);
  void onInputMessage(const net::ChannelMessage& message);
  // Ends the capture, clipboard and file work of this session, for good.
  void stopWork();
  int displayCount();

  const SessionSend send_;
  const SessionDeps deps_;

  // Set once by open(), before any handler can run.
  std::shared_ptr<net::PeerConnection> pc_;
  std::shared_ptr<net::DataChannel> input_;
  std::shared_ptr<net::DataChannel> control_;
  std::shared_ptr<net::DataChannel> screen_;
  std::shared_ptr<net::DataChannel> files_;

  mutable std::mutex mu_;  // the session lock
  int display_ = 0;
  bool useTiles_ = false;
  bool forceKey_ = false;

  std::atomic<bool> closed_{false};
};

// The host's session factory over `deps`.
SessionFactory sessionFactory(SessionDeps deps);

}  // namespace qva
