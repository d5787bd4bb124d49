#pragma once
// One viewer's peer session: the peer connection with the channels input, control, screen and files,
// and the signal payloads that set it up. The session keeps a table of its channels, each with the
// handler its traffic goes to (inputchannel.h, controlchannel.h, screenstream.h, the files seam): every
// callback of a channel takes the one forwarding path to its handler, and the end of the session's
// work is one pass over the table.
//
// The office side always offers and always creates the channels; the viewer answers. The WebRTC
// implementation calls the handlers on its own threads: one message at a time per channel, everything
// else concurrently. The host's task calls start(), handleSignal() and close(). close() never takes
// the host lock; it waits only for the session's own tasks to end (the clipboard watcher, a waiting
// Ctrl+Alt+Delete request, the files work), none of which takes it. The capture task and the connect
// deadline are joined when the session is destroyed, which is never under the host lock.
//
// The work ends once, from whichever comes first: close(), the connection failing or closing, the
// connect deadline, or the session's destructor. A second caller on another thread waits until the
// first has finished, since each of them promises what follows it that the ending is done: close()
// tells the host that the clipboard watcher, a Ctrl+Alt+Delete request and the files work are over
// (the agent may exit next), and the first caller may be a WebRTC callback still joining those tasks.
// The wait is as safe as ending the work oneself: the ending never takes the host lock nor waits for
// the thread that waits. A call made from inside the ending itself returns at once.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/logbrake.h"
#include "gateway/ticket.h"
#include "input/inputsink.h"
#include "net/webrtc.h"
#include "screen/capture.h"
#include "screen/displays.h"
#include "session/channelhandler.h"
#include "session/controlchannel.h"
#include "session/inputchannel.h"
#include "session/screenstream.h"
#include "signaling/sessionhost.h"

namespace qva {

// base/clock.h; declared here so that this header does not bring the loop clock into files that still
// use the gateway's own.
class Clock;

// The channels in the order they are created.
inline constexpr std::string_view channelInput = "input";
inline constexpr std::string_view channelControl = "control";
inline constexpr std::string_view channelScreen = "screen";
inline constexpr std::string_view channelFiles = "files";
inline constexpr std::array channelLabels = {channelInput, channelControl, channelScreen, channelFiles};

// A session whose connection has not come up this long after its offer is given up: its peer
// connection is closed (it stays registered until the viewer leaves). ICE either succeeds within a few
// seconds or not at all; 30 s leaves room for slow relays.
inline constexpr std::chrono::seconds connectDeadline{30};
// Remote ICE candidates taken per session. A browser offers a handful per network interface; more is a
// viewer feeding the connection work.
inline constexpr int maxRemoteCandidates = 64;

// What a session reaches the machine through. Empty members get the real thing.
struct SessionDeps {
  net::PeerConnectionFactory* peers = nullptr;  // default: the shim's
  std::shared_ptr<Displays> displays;           // default: systemDisplays()
  std::shared_ptr<input::InputSink> input;      // default: systemInputSink()
  // The screen the display feeds capture, on their own threads. Default: newScreenCapturer().
  std::function<std::unique_ptr<ScreenCapturer>()> newCapturer;
  // The displays' feeds, one capture per display for every session. Default: a registry over
  // `displays` and `newCapturer`, shared by the sessions of one sessionFactory.
  std::shared_ptr<DisplayFeeds> feeds;
  // Ticks of the screen stream, the connect deadline and the log brakes. Default: steadyClock().
  Clock* clock = nullptr;
  // The input desktop for capture failure lines. Default: describeInputDesktop().
  std::function<std::string()> describeDesktop;
  // Seams for what other parts of the agent plug in; empty means not offered yet.
  SasFactory newSas;  // Ctrl+Alt+Delete: without it `sas` is ignored
  ClipboardFactory newClipboard;  // clipboard sharing: without it `clip` is ignored and no "clip-ready" goes out
  FilesHandlerFactory newFilesHandler;
  // The agent runs on the logon desktop: no clipboard sharing, either way.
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
  // The display that is streamed and that pointer positions refer to.
  int currentDisplay() const;

  ScreenStream& screenForTesting() { return *screen_; }

  // Use create().
  struct Private;
  Session(const Private&, SessionSend send, SessionDeps deps);

 private:
  // How far the connection got: `negotiating` until it connects, `connected` from then, `ended` once it
  // failed or closed or the session closed. Only moves forward.
  enum class Link { negotiating, connected, ended };
  // The session's work: `running` until it ends, `ending` while one caller ends it, then `ended`.
  enum class Work { running, ending, ended };

  // One row of the table: a channel and the handler of its traffic. No handler: its traffic is
  // dropped (`files` while nothing plugs in there).
  struct Channel {
    std::shared_ptr<net::DataChannel> channel;
    std::unique_ptr<ChannelHandler> handler;
  };

  Result<void> open(const std::vector<IceServer>& iceServers);
  // The handlers of the table, made before any channel can open.
  void makeHandlers();
  void onCandidate(const net::IceCandidate& candidate);
  void onConnectionState(net::PeerState state);
  // Ends every handler's work, for good, once; see the top of this file for a second caller.
  void endWork();
  // Closes the peer connection, once.
  void closePeer();
  // The connect deadline's task.
  void watchConnect(std::stop_token stop);

  const SessionSend send_;
  const SessionDeps deps_;

  // Set once by open(), before any handler can run.
  std::shared_ptr<net::PeerConnection> pc_;
  // Clipboard sharing: control starts and stops it, input hands it the viewer's chunks; declared
  // before the table so that it outlives both. None in pre-logon mode.
  std::unique_ptr<SessionClipboard> clipboard_;
  std::array<Channel, channelLabels.size()> channels_;  // in the order of channelLabels
  // The two handlers the session's own interface reaches, rows of the table.
  ScreenStream* screen_ = nullptr;
  ControlChannel* control_ = nullptr;

  // Local candidates found before the offer went out, and the count of remote ones taken. Never held
  // while sending.
  std::mutex signalMu_;
  bool offerSent_ = false;
  std::vector<net::IceCandidate> heldCandidates_;
  int remoteCandidates_ = 0;
  LogBrake signalLines_;

  std::mutex linkMu_;
  Link link_ = Link::negotiating;
  std::atomic<bool> closed_{false};
  std::atomic<bool> peerClosed_{false};

  // The end of the work. Never held while the handlers end, so a caller waits without blocking them.
  std::mutex workMu_;
  std::condition_variable workEnded_;
  Work work_ = Work::running;
  std::thread::id ender_;  // the thread that ends the work, while it does

  std::jthread connectWatch_;  // last: joined before the members it uses go
};

// The host's session factory over `deps`.
SessionFactory sessionFactory(SessionDeps deps);

}  // namespace qva
