#pragma once
// One viewer's screen stream on the `screen` channel: a capture task that sends the streamed display
// ten times a second, as whole JPEG frames, or as changed tiles once the viewer asks for tiles.
//
// The stream owns everything the task works with (capturer, encoder, framer, back-pressure, key-frame
// clock) and the task's thread, which its destructor stops and joins. The session forwards `caps`,
// `display`, `keyframe` and the channel's open and close here. One lock, `mu_`, guards what the
// control handlers and the task share; the task never holds it while capturing, encoding or sending.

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
#include "screen/differ.h"
#include "screen/displays.h"
#include "screen/frames.h"
#include "screen/jpeg.h"
#include "session/backlog.h"

namespace qva {

// base/clock.h; declared here so that this header does not bring the loop clock into files that still
// use the gateway's own.
class Clock;

// Ten passes a second: smooth enough for pointer work, and within what a GDI capture and an encode of
// a full-HD screen take on an office computer.
inline constexpr int captureFPS = 10;
// In tile mode a whole-display key frame goes out at least this often, so that a viewer that lost a
// tile is repaired within half a minute.
inline constexpr std::chrono::seconds keyFrameEvery{30};

struct ScreenStreamDeps {
  std::shared_ptr<Displays> displays;
  // Made on the capture task, which also destroys it (GDI wants its DC released by its own thread).
  std::function<std::unique_ptr<ScreenCapturer>()> newCapturer;
  Clock* clock = nullptr;
  // The input desktop for capture failure lines.
  std::function<std::string()> describeDesktop;
};

class ScreenStream {
 public:
  ScreenStream(std::shared_ptr<net::DataChannel> channel, ScreenStreamDeps deps);
  // Stops the task and joins it: at most one pass, which never waits on another lock of the session.
  ~ScreenStream();
  ScreenStream(const ScreenStream&) = delete;
  ScreenStream& operator=(const ScreenStream&) = delete;

  // `screen` opened: starts the capture task, once in the stream's life.
  void start();
  // Ends the stream for good, at the task's next wait. Returns at once; safe from any thread.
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
  // never started then). False when `screen` is no longer open.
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

  void run(std::stop_token stop);
  bool pass(std::chrono::steady_clock::time_point now);
  void sendFrame(const Rect& bounds);
  void sendTiles(const Rect& bounds, std::chrono::steady_clock::time_point now);
  // Counts and reports capture failures; true when the pass must be abandoned.
  bool noteCapture(const std::string* error);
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
  bool displaySwitched_ = false;      // the next pass must not compare with the old display
  std::uint64_t keyRequests_ = 0;     // key frames asked for: caps, keyframe, display switches
  std::uint64_t keyRequestsServed_ = 0;

  // The task's own.
  ThreadOwner taskThread_;
  std::optional<DifferCapturer> capturer_;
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
