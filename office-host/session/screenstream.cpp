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
}

void ScreenStream::start() {
  std::lock_guard lock(mu_);
  if (phase_ != Phase::idle) return;  // a session captures once in its life
  phase_ = Phase::running;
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
  constexpr auto period = std::chrono::duration_cast<std::chrono::steady_clock::time_point::duration>(std::chrono::seconds(1)) / captureFPS;
  auto next = clock.now() + period;
  while (clock.sleepUntil(next, stop)) {
    if (!pass(clock.now())) break;
    // A pass longer than the period delays the next tick; missed ticks are not made up.
    next = std::max(next + period, clock.now());
  }
  capturer_.reset();  // on this thread, as GDI wants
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
  displaySwitched_ = true;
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
  // Checked before capturing, so that a skipped pass costs no capture or encoding.
  FrameBacklog::Decision decision = backlog_.skip(channel_->bufferedAmount(), now);
  if (decision.skip) {
    if (!decision.line.empty()) log::line(decision.line);
    return true;
  }
  if (!capturer_) capturer_.emplace(deps_.newCapturer());

  Mode mode;
  int display;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    display = display_;
    if (displaySwitched_) capturer_->reset();
    displaySwitched_ = false;
  }
  // An index out of range streams display 0; none at all may come back, so the next tick tries again.
  const std::optional<Rect> bounds = displayAt(deps_.displays->bounds(), display);
  if (!bounds) {
    capturer_->reset();
    const CaptureError none(Error("no active display"));
    return noteCapture(&none) != Captured::end;
  }
  return mode == Mode::frames ? sendFrame(*bounds) : sendTiles(*bounds, now);
}

bool ScreenStream::sendFrame(const Rect& bounds) {
  auto captured = capturer_->capture(bounds, /*whole=*/true);
  if (!captured) return noteCapture(&captured.error()) != Captured::end;
  auto jpeg = encoder_.encodeRegion(captured->image, captured->image.bounds(), jpegQuality);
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

bool ScreenStream::sendTiles(const Rect& bounds, std::chrono::steady_clock::time_point now) {
  std::uint64_t requests;
  bool keyDue;
  {
    std::lock_guard lock(mu_);
    requests = keyRequests_;
    keyDue = keyRequests_ != keyRequestsServed_ || !lastKey_ || now - *lastKey_ >= keyFrameEvery;
  }
  auto captured = capturer_->capture(bounds, keyDue);
  if (!captured) return noteCapture(&captured.error()) != Captured::end;  // a key frame asked for stays due
  noteCapture(nullptr);
  {
    std::lock_guard lock(mu_);
    keyRequestsServed_ = requests;  // requests made during the capture stay due
  }
  if (keyDue) lastKey_ = now;
  const Rect whole = captured->image.bounds();
  batch_.clear();
  for (const Rect& r : captured->changed) {
    auto jpeg = encoder_.encodeRegion(captured->image, r, jpegQuality);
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
