#pragma once
// One viewer's screen stream on the `screen` channel: a capture task that sends the streamed display
// ten times a second, as whole JPEG frames, or as changed tiles once the viewer asks for tiles.
//
// The stream is the `screen` channel's handler: its open starts the task, its close and the end of
// the session stop it. It owns what is this viewer's alone (frame and tile numbers, back-pressure,
// key-frame clock, what it has not sent yet) and the task's thread, which its destructor stops and
// joins. Capture and change detection are the display's, shared with every other viewer of it
// (screen/displayfeed.h): the stream holds the feed of the display it streams, for as long as it
// streams it. The control channel forwards `caps`, `display` and `keyframe` here. One lock, `mu_`,
// guards what the control handlers and the task share; the task never holds it while waiting for a
// capture, encoding or sending.
//
// A frame's way: the feed's tick, back-pressure check, the feed's capture of that tick (taken by the
// first viewer that asks, shared with the others), JPEG (encoded once for all viewers sending the same
// rectangle of that capture), chunks, one batch on the channel. A capture that fails is counted and
// tried again on the next tick, unless the capturer says it will never succeed: then the task ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/threadcheck.h"
#include "net/webrtc.h"
#include "screen/capture.h"
#include "screen/displayfeed.h"
#include "screen/displays.h"
#include "screen/frames.h"
#include "screen/jpeg.h"
#include "session/backlog.h"
#include "session/channelhandler.h"

namespace qva {

// base/clock.h; declared here so that this header does not bring the loop clock into files that still
// use the gateway's own.
class Clock;

// In tile mode a whole-display key frame goes out at least this often, so that a viewer that lost a
// tile is repaired within half a minute.
inline constexpr std::chrono::seconds keyFrameEvery{30};

struct ScreenStreamDeps {
  std::shared_ptr<Displays> displays;
  // The displays' feeds, shared by every session of the agent.
  std::shared_ptr<DisplayFeeds> feeds;
  Clock* clock = nullptr;
  // The input desktop for capture failure lines.
  std::function<std::string()> describeDesktop;
};

class ScreenStream final : public ChannelHandler {
 public:
  ScreenStream(std::shared_ptr<net::DataChannel> channel, ScreenStreamDeps deps);
  // Stops the task and joins it: at most one pass, which never waits on another lock of the session
  // (it may wait for its feed's capture, which takes none). Then lets go of the feed: the last viewer
  // of a display joins the feed's thread, which takes no lock of a session or of the host either.
  ~ScreenStream() override;
  ScreenStream(const ScreenStream&) = delete;
  ScreenStream& operator=(const ScreenStream&) = delete;

  // `screen` opened: the capture task starts. Closed, or the session's work ended: it stops for good.
  void onOpen() override { start(); }
  void onClose() override { stop(); }
  void onSessionEnd() override { stop(); }

  // Starts the capture task, once in the stream's life.
  void start();
  // Ends the stream for good, at the task's next wait. Returns at once; safe from any thread, any
  // number of times (it never joins: the destructor does).
  void stop();

  // `caps` with tiles: tile mode for the rest of the session, starting with a key frame.
  void enableTiles();
  // `keyframe`: the next tile pass sends the whole display.
  void requestKeyFrame();
  // `display`: stream display `index` from the next pass, with a key frame. False, changing nothing,
  // for an index out of range.
  bool setDisplay(std::int64_t index);
  int display() const;

  // One pass at `now` on the calling thread, for tests that drive the passes themselves (the task is
  // never started then). False when the stream must end: `screen` is no longer open, or the screen
  // cannot be captured for good.
  bool passForTesting(std::chrono::steady_clock::time_point now) { return pass(now); }
  bool tilesForTesting() const;
  bool keyFrameDueForTesting() const;
  // Waits until the task has ended, or was never started; false if it still runs after `timeout`.
  bool waitEndedForTesting(std::chrono::milliseconds timeout);

 private:
  // Where the task is: `idle` until `screen` opens, `running` while it captures, `stopping` once asked
  // to stop, `ended` when it has returned or can no longer start.
  enum class Phase { idle, running, stopping, ended };
  enum class Mode { frames, tiles };

  // What a pass's capture came to: its messages go out; the pass is abandoned and the next tick tries
  // again; or the stream ends, since the capturer says this will not pass.
  enum class Captured { send, retry, end };

  void run(std::stop_token stop);
  // One tick's pass; false when the task must end.
  bool pass(std::chrono::steady_clock::time_point now);
  bool sendFrame(std::int64_t tick);
  bool sendTiles(std::int64_t tick, std::chrono::steady_clock::time_point now);
  // Streams display `display` from now on: its feed, started if no other viewer streams it.
  void joinFeed(int display);
  // Lets go of the feed; the last viewer of a display stops it.
  void leaveFeed();
  // Counts and reports capture failures (none: the capture worked), and says what the pass does next.
  Captured noteCapture(const CaptureError* error);
  // Sends the pass's messages, collected in batch_, with one call into the WebRTC layer.
  void sendBatch();

  const std::shared_ptr<net::DataChannel> channel_;
  const ScreenStreamDeps deps_;

  // Shared with the control handlers, under mu_.
  mutable std::mutex mu_;
  std::condition_variable ended_;  // signalled when phase_ becomes ended
  Phase phase_ = Phase::idle;
  Mode mode_ = Mode::frames;
  int display_ = 0;
  std::uint64_t keyRequests_ = 0;     // key frames asked for: caps, keyframe, display switches
  std::uint64_t keyRequestsServed_ = 0;

  // The task's own.
  ThreadOwner taskThread_;
  std::shared_ptr<DisplayFeed> feed_;
  bool comparing_ = false;       // told feed_ that this viewer sends changed tiles
  std::uint64_t lastCapture_ = 0;  // the feed's last capture this viewer took, failed or not
  std::uint64_t lastSent_ = 0;     // the capture whose changes this viewer has sent up to, in tile mode
  JpegEncoder encoder_;
  ScreenFramer framer_;
  net::MessageBatch batch_;
  FrameBacklog backlog_;
  std::uint32_t frameID_ = 0;
  std::uint32_t msgID_ = 0;
  int capFails_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastKey_;

  std::jthread thread_;  // set under mu_; last, so it is joined before the members the task uses go
};

}  // namespace qva
