#pragma once
// One capture and one change tracker per display, shared by every viewer that streams it.
//
//   DisplayFeeds    the agent's registry: display index -> the feed running for it, if any
//   DisplayFeed     one display's capture thread, its capturer, the previous capture and the
//                   recent history of changes
//   CapturedFrame   one capture, immutable once handed out and shared by reference: the pixels (a
//                   buffer of the feed's own, not the capturer's), the rectangles that changed
//                   against the feed's previous capture, a sequence number, and the JPEGs encoded
//                   from it so far, so that sessions sending the same bytes encode them once
//
// Passes run on the feed's clock: ticks every 1 s / captureFPS, counted from the clock's epoch, so
// that the sessions of one display wake together. A session asks for the frame of its tick; the
// first asker of a tick has the feed capture, the others of that tick get the same frame. A tick
// nobody asks for (no session, or every session held back by back-pressure) costs no capture.
//
// Threads and locks. The registry is owned by the agent (shared with the sessions it makes) and holds
// its feeds weakly; a feed is owned by the screen streams that stream its display, so the first one
// starts it and the last one to let go stops it: the feed's destructor stops its thread and joins it.
// The capturer is made, used and destroyed on that thread only (GDI releases a DC on the thread that
// made it). Locks: the registry's, a feed's `mu_` and a frame's encoding locks are never held
// together except registry -> feed construction, which takes no lock. A feed never calls into a
// session: sessions pull from it, so no session lock is ever taken under a feed lock, and callers
// hold no session lock while they wait for a capture.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "screen/capture.h"
#include "screen/displays.h"
#include "screen/image.h"
#include "screen/jpeg.h"

namespace qva {

// Ten passes a second: smooth enough for pointer work, and within what a GDI capture and an encode of
// a full-HD screen take on an office computer.
inline constexpr int captureFPS = 10;
inline constexpr std::chrono::steady_clock::duration feedPeriod =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / captureFPS;

// The feed tick that `t` falls in, and the start of the next one.
std::int64_t feedTick(std::chrono::steady_clock::time_point t);
std::chrono::steady_clock::time_point nextFeedTick(std::chrono::steady_clock::time_point t);

class FrameBufferPool;

class CapturedFrame {
 public:
  struct Private;
  CapturedFrame(const Private&, std::uint64_t sequence, std::int64_t tick, std::vector<std::uint8_t> pixels,
                int width, int height, std::shared_ptr<FrameBufferPool> pool);
  ~CapturedFrame();
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;

  // Counts the feed's capture attempts, failed ones included: 1, 2, ...
  std::uint64_t sequence() const { return sequence_; }
  std::int64_t tick() const { return tick_; }
  ImageView image() const { return ImageView{pixels_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }
  // Against the feed's previous capture: empty when nothing changed, the whole image when there was
  // nothing to compare with (the first capture, one after a failure or a size change) or when no
  // session in tile mode wanted the comparison.
  const std::vector<Rect>& changed() const { return changed_; }

  // The JPEG of rectangle r at `quality`, encoded with `encoder` by the first caller and shared with
  // every later one: the same bytes as encoding alone. Valid while the frame lives.
  Result<std::span<const std::uint8_t>> jpeg(const Rect& r, int quality, JpegEncoder& encoder) const;

 private:
  friend class DisplayFeed;
  struct Encoded {
    Rect rect;
    int quality;
    std::mutex mu;  // held while the first caller encodes; never with encodeMu_
    bool done = false;
    std::optional<Error> error;
    std::vector<std::uint8_t> bytes;
  };

  const std::uint64_t sequence_;
  const std::int64_t tick_;
  std::vector<std::uint8_t> pixels_;
  const int width_, height_;
  std::vector<Rect> changed_;  // set by the feed before the frame is handed out
  const std::shared_ptr<FrameBufferPool> pool_;
  mutable std::mutex encodeMu_;  // guards the list, not the encodes
  mutable std::vector<std::unique_ptr<Encoded>> encoded_;
};

using FrameRef = std::shared_ptr<const CapturedFrame>;

// What one capture attempt of a feed came to.
struct FeedCapture {
  std::uint64_t sequence = 0;
  std::int64_t tick = 0;
  std::expected<FrameRef, CaptureError> frame = std::unexpected(CaptureError(Error("not captured yet")));
};

class DisplayFeed {
 public:
  using CapturerFactory = std::function<std::unique_ptr<ScreenCapturer>()>;

  // Starts the feed's thread, which makes its capturer; nothing is captured until someone asks.
  DisplayFeed(std::shared_ptr<Displays> displays, CapturerFactory newCapturer, int display);
  // Stops the thread after its capture in progress, if any, and joins it.
  ~DisplayFeed();
  DisplayFeed(const DisplayFeed&) = delete;
  DisplayFeed& operator=(const DisplayFeed&) = delete;

  int display() const { return display_; }

  // The capture for feed tick `tick` that is newer than capture `after`: the one already taken for
  // that tick (or a later one) if there is one, else a new capture, waited for. Safe from any thread.
  FeedCapture capture(std::int64_t tick, std::uint64_t after);

  // What changed from capture `after` (exclusive) up to `upTo` (inclusive), as tile mode sends it:
  // the union of the captures' changes, merged and bounded like one capture's. The whole image when
  // the history does not reach back to `after` or the size changed on the way.
  std::vector<Rect> changedSince(std::uint64_t after, const CapturedFrame& upTo) const;

  // A session in tile mode streams this display: captures are compared while there is one.
  void addComparer();
  void removeComparer();

  std::uint64_t capturesForTesting() const;

 private:
  struct Change {
    std::uint64_t sequence;
    int width, height;
    std::vector<Rect> changed;
  };

  void run(std::stop_token stop);
  FeedCapture take(ScreenCapturer& capturer, std::uint64_t sequence, std::int64_t tick, bool compare);

  const std::shared_ptr<Displays> displays_;
  const CapturerFactory newCapturer_;
  const int display_;
  const std::shared_ptr<FrameBufferPool> pool_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;  // a capture asked for, or stop
  std::condition_variable done_;      // a capture finished
  std::optional<std::int64_t> wanted_;  // the newest tick asked for and not yet taken
  std::optional<std::int64_t> taking_;  // the tick of the capture under way
  std::uint64_t sequence_ = 0;
  FeedCapture latest_;
  int comparers_ = 0;
  bool stopped_ = false;
  // Recent captures' changes, oldest first, for sessions that skipped passes.
  std::deque<Change> history_;

  // The feed thread's own.
  FrameRef previous_;

  std::jthread thread_;  // last: joined before the members it uses go
};

class DisplayFeeds {
 public:
  DisplayFeeds(std::shared_ptr<Displays> displays, DisplayFeed::CapturerFactory newCapturer);

  // The feed running for `display`, started if none runs. Held by the caller for as long as it streams.
  std::shared_ptr<DisplayFeed> feed(int display);
  // Feeds that still run.
  std::size_t runningForTesting() const;

 private:
  const std::shared_ptr<Displays> displays_;
  const DisplayFeed::CapturerFactory newCapturer_;
  mutable std::mutex mu_;
  std::map<int, std::weak_ptr<DisplayFeed>> feeds_;
};

}  // namespace qva
