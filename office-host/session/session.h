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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "gateway/ticket.h"
#include "input/inputsink.h"
#include "net/webrtc.h"
#include "screen/capture.h"
#include "screen/displays.h"
#include "screen/frames.h"
#include "screen/jpeg.h"
#include "session/backlog.h"
#include "signaling/host.h"

namespace qva {

// Capture passes per second, and the JPEG quality; neither changes at run time.
inline constexpr int captureFPS = 10;
inline constexpr int captureQuality = 55;
// In tile mode a whole-display key frame goes out at least this often.
inline constexpr std::chrono::seconds keyFrameEvery{30};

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
  // The capture task's screen. Default: newScreenCapturer().
  std::function<std::unique_ptr<ScreenCapturer>()> newCapturer;
  // The capture task's clock. Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The input desktop for capture failure lines. Default: describeInputDesktop().
  std::function<std::string()> describeDesktop;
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
  bool tilesEnabled() const;

  // The capture task: a pass every 1/captureFPS seconds while `screen` is open, until stopCapture().
  // A session runs it at most once; a second call returns at once.
  void captureLoop();
  // Ends the capture loop at its next wait. Safe from any task, any number of times.
  void stopCapture();
  // One pass of the loop at `now`. False when `screen` is no longer open. The capture task's own.
  bool capturePass(std::chrono::steady_clock::time_point now);
  // Waits until the capture task that `screen` opening started has ended; true at once if none was
  // started. False if it is still running after `timeout`.
  bool waitForCaptureEnd(std::chrono::milliseconds timeout);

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
  void onScreenOpen();
  // One tile pass: the changed rectangles of the display, or the whole of it when a key frame is due.
  void sendChanged(std::chrono::steady_clock::time_point now);
  // Counts and reports capture failures; true when the pass must be abandoned.
  bool noteCapture(const Error* err);
  void sendScreenMessage(std::span<const std::uint8_t> message);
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

  // Local candidates found before the offer went out. Never held while sending.
  std::mutex signalMu_;
  bool offerSent_ = false;
  std::vector<net::IceCandidate> heldCandidates_;

  mutable std::mutex mu_;  // the session lock
  int display_ = 0;
  bool useTiles_ = false;
  bool forceKey_ = false;
  bool capturing_ = false;
  std::stop_source stopCap_;
  // The last tile-mode image: a view of the capturer's buffer, which stays valid until the capture
  // after next. Dropped on a display switch and after a failed capture.
  std::optional<ImageView> prevFrame_;
  std::optional<std::chrono::steady_clock::time_point> lastKey_;

  // The capture task's own.
  std::unique_ptr<ScreenCapturer> capturer_;
  JpegEncoder encoder_;
  ScreenFramer framer_;
  FrameBacklog backlog_;
  std::uint32_t frameID_ = 0;
  std::uint32_t msgID_ = 0;
  int capFails_ = 0;

  // The loop's wait, and the capture task's start and end for waitForCaptureEnd().
  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  bool loopStarted_ = false;
  bool loopEnded_ = false;

  std::atomic<bool> closed_{false};
};

// The host's session factory over `deps`.
SessionFactory sessionFactory(SessionDeps deps);

}  // namespace qva
