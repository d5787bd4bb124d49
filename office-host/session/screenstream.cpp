#include "session/screenstream.h"

#include <algorithm>

#include "base/clock.h"
#include "base/logger.h"

namespace qva {

ScreenStream::ScreenStream(std::shared_ptr<net::DataChannel> channel, ScreenStreamDeps deps)
    : channel_(std::move(channel)), deps_(std::move(deps)) {}

ScreenStream::~ScreenStream() {
  stop();
  if (thread_.joinable()) thread_.join();
  leaveFeed();  // passes a test drove, after the task if one ran
}

void ScreenStream::start() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::idle) return;  // a session captures once in its life
  phase_ = Phase::running;
  // Assigned while mu_ is held, because stop() may call request_stop() on it from another thread.
  // The new task takes mu_ only later, so it cannot deadlock here.
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void ScreenStream::stop() {
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::idle:
      // Also keeps a task that has not started from starting.
      phase_ = Phase::ended;
      ended_.notify_all();
      break;
    case Phase::running:
      phase_ = Phase::stopping;
      thread_.request_stop();
      break;
    case Phase::stopping:
    case Phase::ended:
      break;
  }
}

void ScreenStream::run(std::stop_token stop) {
  taskThread_.handOver();  // the passes are this thread's from now on, even if a test drove some before
  Clock& clock = *deps_.clock;
  // On the feed's ticks, which every viewer of the display shares. A pass longer than the period
  // delays the next one; missed ticks are not made up.
  while (clock.sleepUntil(nextFeedTick(clock.now()), stop))
    if (!pass(clock.now())) break;
  leaveFeed();  // the last viewer of the display stops its feed
  std::lock_guard lock(mu_);
  phase_ = Phase::ended;
  ended_.notify_all();
}

bool ScreenStream::waitEndedForTesting(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, timeout, [this] { return phase_ == Phase::idle || phase_ == Phase::ended; });
}

void ScreenStream::enableTiles() {
  std::lock_guard lock(mu_);
  mode_ = Mode::tiles;
  // A counter rather than a flag, so that sendTiles() can tell a request it has served from one
  // made while it was capturing.
  ++keyRequests_;
}

void ScreenStream::requestKeyFrame() {
  std::lock_guard lock(mu_);
  ++keyRequests_;
}

bool ScreenStream::setDisplay(std::int64_t index) {
  if (index < 0 || index >= displayCount(deps_.displays->bounds())) return false;
  std::lock_guard lock(mu_);
  display_ = static_cast<int>(index);
  ++keyRequests_;
  return true;
}

int ScreenStream::display() const {
  std::lock_guard lock(mu_);
  return display_;
}

bool ScreenStream::tilesForTesting() const {
  std::lock_guard lock(mu_);
  return mode_ == Mode::tiles;
}

bool ScreenStream::keyFrameDueForTesting() const {
  std::lock_guard lock(mu_);
  return keyRequests_ != keyRequestsServed_;
}

bool ScreenStream::pass(std::chrono::steady_clock::time_point now) {
  QVA_CHECK_OWNER(taskThread_, "ScreenStream::pass");
  if (channel_->readyState() != net::ChannelState::Open) return false;
  // Checked before asking for a capture, so that a skipped pass costs no capture or encoding.
  FrameBacklog::Decision decision = backlog_.skip(channel_->bufferedAmount(), now);
  if (decision.skip) {
    if (!decision.line.empty()) log::line(decision.line);
    return true;
  }
  Mode mode;
  int display;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    display = display_;
  }
  if (!feed_ || feed_->display() != display) joinFeed(display);
  if (mode == Mode::tiles && !comparing_) {
    feed_->addComparer();
    comparing_ = true;
  }
  const std::int64_t tick = feedTick(now);
  return mode == Mode::frames ? sendFrame(tick) : sendTiles(tick, now);
}

void ScreenStream::joinFeed(int display) {
  leaveFeed();
  feed_ = deps_.feeds->feed(display);
}

void ScreenStream::leaveFeed() {
  if (feed_ && comparing_) feed_->removeComparer();
  comparing_ = false;
  feed_.reset();
  lastCapture_ = 0;
  lastSent_ = 0;
}

bool ScreenStream::sendFrame(std::int64_t tick) {
  FeedCapture taken = feed_->capture(tick, lastCapture_);
  lastCapture_ = taken.sequence;
  if (!taken.frame) return noteCapture(&taken.frame.error()) != Captured::end;
  const CapturedFrame& frame = **taken.frame;
  // Every viewer of this capture at this quality sends these same bytes: the first one encodes them.
  auto jpeg = frame.jpeg(frame.image().bounds(), jpegQuality, encoder_);
  if (!jpeg) {
    const CaptureError failed(std::move(jpeg.error()));
    return noteCapture(&failed) != Captured::end;
  }
  noteCapture(nullptr);
  ++frameID_;
  batch_.clear();
  (void)framer_.sendFrame(frameID_, *jpeg, [this](std::span<const std::uint8_t> m) { batch_.add(m); });
  sendBatch();
  return true;
}

bool ScreenStream::sendTiles(std::int64_t tick, std::chrono::steady_clock::time_point now) {
  std::uint64_t requests;
  bool keyDue;
  {
    std::lock_guard lock(mu_);
    requests = keyRequests_;
    keyDue = keyRequests_ != keyRequestsServed_ || !lastKey_ || now - *lastKey_ >= keyFrameEvery;
  }
  FeedCapture taken = feed_->capture(tick, lastCapture_);
  lastCapture_ = taken.sequence;
  if (!taken.frame) return noteCapture(&taken.frame.error()) != Captured::end;  // a key frame asked for stays due
  noteCapture(nullptr);
  {
    std::lock_guard lock(mu_);
    keyRequestsServed_ = requests;  // requests made during the capture stay due
  }
  if (keyDue) lastKey_ = now;
  const CapturedFrame& frame = **taken.frame;
  const Rect whole = frame.image().bounds();
  // What this viewer has not sent yet: the capture's own changes, or, after skipped passes, the union
  // of every change since its last one.
  std::vector<Rect> rects;
  if (keyDue)
    rects = {whole};
  else if (frame.sequence() == lastSent_ + 1)
    rects = frame.changed();
  else
    rects = feed_->changedSince(lastSent_, frame);
  lastSent_ = frame.sequence();
  batch_.clear();
  for (const Rect& r : rects) {
    auto jpeg = frame.jpeg(r, jpegQuality, encoder_);
    if (!jpeg) continue;  // that tile is lost until something changes there again or a key frame
    ++msgID_;
    (void)framer_.sendTile(msgID_, whole, r, r == whole, *jpeg,
                           [this](std::span<const std::uint8_t> m) { batch_.add(m); });
  }
  sendBatch();
  return true;
}

ScreenStream::Captured ScreenStream::noteCapture(const CaptureError* error) {
  if (error && error->permanent) {
    // Trying again would fail the same way ten times a second: the stream ends, with one line.
    log::printf("session: cannot capture the screen (input desktop {}): {}; stopping the screen stream",
                deps_.describeDesktop(), error->message());
    return Captured::end;
  }
  if (error) {
    if (++capFails_ == 1)
      log::printf("session: cannot capture the screen (input desktop {}): {}", deps_.describeDesktop(),
                  error->message());
    return Captured::retry;
  }
  if (capFails_ > 0) {
    log::printf("session: screen capture working again after {} failed attempt(s)", capFails_);
    capFails_ = 0;
  }
  return Captured::send;
}

void ScreenStream::sendBatch() {
  if (!batch_.empty()) (void)channel_->sendBinaryBatch(batch_);
}

}  // namespace qva
