#include "screen/displayfeed.h"

#include <algorithm>

#include "base/stopwait.h"
#include "screen/tiles.h"

namespace qva {
namespace {

// Changes kept for sessions that skipped passes: 6.4 s of captures. A session further behind sends
// the whole display, as after a key frame.
constexpr std::size_t historyLength = 64;
// Pixel buffers kept for reuse: the frame being sent, the one compared with, one being captured.
// Reusing them spares a full-HD capture the page faults of a fresh 8 MB allocation.
constexpr std::size_t pooledBuffers = 3;

}  // namespace

std::int64_t feedTick(std::chrono::steady_clock::time_point t) {
  const auto since = t.time_since_epoch();
  std::int64_t tick = since / feedPeriod;
  if (since < std::chrono::steady_clock::duration::zero() && since % feedPeriod != std::chrono::steady_clock::duration::zero())
    --tick;  // floor, also before the epoch
  return tick;
}

std::chrono::steady_clock::time_point nextFeedTick(std::chrono::steady_clock::time_point t) {
  return std::chrono::steady_clock::time_point{} + (feedTick(t) + 1) * feedPeriod;
}

// Pixel buffers of frames that are gone, for the next captures. Frames may die on any thread.
class FrameBufferPool {
 public:
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::vector<std::uint8_t> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < pooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

struct CapturedFrame::Private {};

CapturedFrame::CapturedFrame(const Private&, std::uint64_t sequence, std::int64_t tick, std::vector<std::uint8_t> pixels,
                             int width, int height, std::shared_ptr<FrameBufferPool> pool)
    : sequence_(sequence), tick_(tick), pixels_(std::move(pixels)), width_(width), height_(height), pool_(std::move(pool)) {}

CapturedFrame::~CapturedFrame() {
  if (pool_) pool_->give(std::move(pixels_));
}

Result<std::span<const std::uint8_t>> CapturedFrame::jpeg(const Rect& r, int quality, JpegEncoder& encoder) const {
  Encoded* entry = nullptr;
  {
    std::lock_guard lock(encodeMu_);
    for (auto& e : encoded_)
      if (e->rect == r && e->quality == quality) entry = e.get();
    if (!entry) {
      encoded_.push_back(std::make_unique<Encoded>());
      entry = encoded_.back().get();
      entry->rect = r;
      entry->quality = quality;
    }
  }
  // A second session asking for the same rectangle waits for the first one's encode instead of doing
  // its own.
  std::lock_guard lock(entry->mu);
  if (!entry->done) {
    auto bytes = encoder.encodeRegion(image(), r, quality);
    if (bytes)
      entry->bytes.assign(bytes->begin(), bytes->end());
    else
      entry->error = std::move(bytes.error());
    entry->done = true;
  }
  if (entry->error) return fail(*entry->error);
  return std::span<const std::uint8_t>(entry->bytes);
}

DisplayFeed::DisplayFeed(std::shared_ptr<Displays> displays, CapturerFactory newCapturer, int display)
    : displays_(std::move(displays)),
      newCapturer_(std::move(newCapturer)),
      display_(display),
      pool_(std::make_shared<FrameBufferPool>()),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

DisplayFeed::~DisplayFeed() {
  thread_.request_stop();
  thread_.join();
}

FeedCapture DisplayFeed::capture(std::int64_t tick, std::uint64_t after) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (latest_.sequence > after && latest_.tick >= tick) return latest_;
    if (stopped_) return FeedCapture{latest_.sequence, tick, std::unexpected(CaptureError(Error("display feed stopped")))};
    // A capture under way for this tick (or a later one) serves this viewer too.
    if ((!taking_ || *taking_ < tick) && (!wanted_ || *wanted_ < tick)) {
      wanted_ = tick;
      wake_.notify_all();
    }
    const std::uint64_t seen = latest_.sequence;
    done_.wait(lock, [&] { return latest_.sequence != seen || stopped_; });
  }
}

void DisplayFeed::run(std::stop_token stop) {
  std::unique_ptr<ScreenCapturer> capturer = newCapturer_();
  for (;;) {
    std::int64_t tick;
    std::uint64_t sequence;
    bool compare;
    {
      std::unique_lock lock(mu_);
      // Through stopwait.h: a stop-token wait of the library's own can sleep for ever on MinGW.
      if (!qva::wait(wake_, lock, stop, [this] { return wanted_.has_value(); })) break;
      tick = *wanted_;
      wanted_.reset();
      taking_ = tick;
      sequence = sequence_ + 1;
      compare = comparers_ > 0;
    }
    FeedCapture taken = take(*capturer, sequence, tick, compare);
    {
      std::lock_guard lock(mu_);
      sequence_ = sequence;
      taking_.reset();
      if (taken.frame) {
        const CapturedFrame& f = **taken.frame;
        history_.push_back(Change{sequence, f.width_, f.height_, f.changed_});
      } else {
        history_.push_back(Change{sequence, 0, 0, {}});  // what follows a failure is compared with nothing
      }
      if (history_.size() > historyLength) history_.pop_front();
      latest_ = std::move(taken);
    }
    done_.notify_all();
  }
  capturer.reset();  // on this thread, as GDI wants
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    previous_.reset();
  }
  done_.notify_all();
}

FeedCapture DisplayFeed::take(ScreenCapturer& capturer, std::uint64_t sequence, std::int64_t tick, bool compare) {
  FeedCapture out{sequence, tick, std::unexpected(CaptureError(Error("no active display")))};
  const std::optional<Rect> bounds = displayAt(displays_->bounds(), display_);
  if (!bounds) {
    previous_.reset();
    return out;
  }
  // Into a buffer of the feed's own: the capturer's is written again by its next capture, and the
  // frame may be sent by a slow session long after that.
  std::vector<std::uint8_t> pixels = pool_->take();
  auto image = capturer.captureInto(*bounds, pixels);
  if (!image) {
    previous_.reset();
    pool_->give(std::move(pixels));
    out.frame = std::unexpected(std::move(image.error()));
    return out;
  }
  auto frame = std::make_shared<CapturedFrame>(CapturedFrame::Private{}, sequence, tick, std::move(pixels),
                                               image->width, image->height, pool_);
  if (compare && previous_)
    frame->changed_ = changedRects(previous_->image(), frame->image(), tileSize);
  else
    frame->changed_ = {frame->image().bounds()};
  previous_ = frame;
  out.frame = FrameRef(std::move(frame));
  return out;
}

std::vector<Rect> DisplayFeed::changedSince(std::uint64_t after, const CapturedFrame& upTo) const {
  const Rect whole = upTo.image().bounds();
  std::lock_guard lock(mu_);
  if (history_.empty() || history_.front().sequence > after + 1) return {whole};
  DirtyGrid grid;
  grid.cols = (whole.w + tileSize - 1) / tileSize;
  grid.rows = (whole.h + tileSize - 1) / tileSize;
  grid.flags.assign(static_cast<std::size_t>(grid.cols) * grid.rows, 0);
  for (const Change& c : history_) {
    if (c.sequence <= after || c.sequence > upTo.sequence()) continue;
    if (c.width != whole.w || c.height != whole.h) return {whole};
    for (const Rect& r : c.changed) {
      if (r.w <= 0 || r.h <= 0) continue;
      const int x0 = std::max(0, r.x / tileSize), x1 = std::min(grid.cols, (r.x + r.w + tileSize - 1) / tileSize);
      const int y0 = std::max(0, r.y / tileSize), y1 = std::min(grid.rows, (r.y + r.h + tileSize - 1) / tileSize);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) grid.flags[static_cast<std::size_t>(y) * grid.cols + x] = 1;
    }
  }
  return sendableRects(grid, whole, tileSize);
}

void DisplayFeed::addComparer() {
  std::lock_guard lock(mu_);
  ++comparers_;
}

void DisplayFeed::removeComparer() {
  std::lock_guard lock(mu_);
  --comparers_;
}

std::uint64_t DisplayFeed::capturesForTesting() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

DisplayFeeds::DisplayFeeds(std::shared_ptr<Displays> displays, DisplayFeed::CapturerFactory newCapturer)
    : displays_(std::move(displays)), newCapturer_(std::move(newCapturer)) {}

std::shared_ptr<DisplayFeed> DisplayFeeds::feed(int display) {
  std::lock_guard lock(mu_);
  std::erase_if(feeds_, [](const auto& entry) { return entry.second.expired(); });
  if (auto running = feeds_[display].lock()) return running;
  // A feed whose last holder is still joining its thread is not reused: a fresh one starts beside it.
  auto started = std::make_shared<DisplayFeed>(displays_, newCapturer_, display);
  feeds_[display] = started;
  return started;
}

std::size_t DisplayFeeds::runningForTesting() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(feeds_.begin(), feeds_.end(), [](const auto& e) { return !e.second.expired(); }));
}

}  // namespace qva
