/*
 * Captures the chosen display on a thread of its own and sends it as whole JPEG frames or changed
 * tiles. run() paces the passes; each pass checks the channel and its backlog, takes a snapshot of
 * the shared settings under mu_, then captures, encodes and sends one batch. Control handlers only
 * change those settings, so their effect shows at the next pass that is not skipped. phase_ moves
 * forward only, from idle to ended, which is why a stopped stream cannot start again.
 */
#include "session/screenstream.h"

#include <algorithm>

#include "base/clock.h"
#include "base/logger.h"

namespace qva {

ScreenStream::ScreenStream(std::shared_ptr<net::DataChannel> channel, ScreenStreamDeps deps)
    : channel_(std::move(channel)), deps_(std::move(deps)) {}

ScreenStream::~ScreenStream() {
  // A stream that never started has no thread to join; stop() then only marks it ended.
  stop();
  if (thread_.joinable()) thread_.join();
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
  constexpr auto period = std::chrono::duration_cast<std::chrono::steady_clock::time_point::duration>(std::chrono::seconds(1)) / captureFPS;
  auto next = clock.now() + period;
  // With a period of 100 ms, a pass due at 100 that finishes at 350 sets next to max(200, 350) =
  // 350. The following pass runs at once and the one after it is due at 450, with no burst to
  // catch up.
  while (clock.sleepUntil(next, stop)) {
    if (!pass(clock.now())) break;
    // A pass longer than the period delays the next tick; missed ticks are not made up.
    next = std::max(next + period, clock.now());
  }
  capturer_.reset();  // on this thread, as GDI wants
  std::lock_guard lock(mu_);
  // Reached after a stop request and also when a pass finds the channel closed, so phase_ can go
  // from running straight to ended.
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
  // Checked on the 64-bit value, before the cast to int could turn a huge index into a valid one.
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
    // A skipped pass leaves the display switch and key-frame requests untouched, so the next full
    // pass still sees them.
    return true;
  }
  if (!capturer_) capturer_.emplace(deps_.newCapturer());

  Mode mode;
  int display;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    display = display_;
    // Cleared under the same lock that read display_, so a switch made after this point is left
    // for the next pass.
    if (displaySwitched_) capturer_->reset();
    displaySwitched_ = false;
  }
  // A monitor can be unplugged after setDisplay() accepted it. The pass then counts as a failure,
  // but the task keeps running and recovers when the display is back.
  const std::optional<Rect> bounds = displayAt(deps_.displays->bounds(), display);
  if (!bounds) {
    capturer_->reset();
    const std::string error = "no active display";
    noteCapture(&error);
    return true;
  }
  if (mode == Mode::frames)
    sendFrame(*bounds);
  else
    sendTiles(*bounds, now);
  return true;
}

void ScreenStream::sendFrame(const Rect& bounds) {
  auto captured = capturer_->capture(bounds, /*whole=*/true);
  if (!captured) {
    const std::string error = captured.error().message();
    noteCapture(&error);
    return;
  }
  // An encoding failure is counted like a capture failure and uses up no frame number.
  auto jpeg = encoder_.encodeRegion(captured->image, captured->image.bounds(), jpegQuality);
  if (!jpeg) {
    const std::string error = jpeg.error().message();
    noteCapture(&error);
    return;
  }
  noteCapture(nullptr);
  ++frameID_;
  batch_.clear();
  (void)framer_.sendFrame(frameID_, *jpeg, [this](std::span<const std::uint8_t> m) { batch_.add(m); });
  sendBatch();
}

void ScreenStream::sendTiles(const Rect& bounds, std::chrono::steady_clock::time_point now) {
  std::uint64_t requests;
  bool keyDue;
  {
    std::lock_guard lock(mu_);
    // Remembers how many requests this capture covers. With 3 asked and 2 served, a fourth
    // arriving during the capture leaves 4 asked and 3 served, so the next pass sends another key
    // frame.
    requests = keyRequests_;
    keyDue = keyRequests_ != keyRequestsServed_ || !lastKey_ || now - *lastKey_ >= keyFrameEvery;
  }
  auto captured = capturer_->capture(bounds, keyDue);
  if (!captured) {
    const std::string error = captured.error().message();
    noteCapture(&error);
    return;  // the request stays due
  }
  noteCapture(nullptr);
  {
    std::lock_guard lock(mu_);
    keyRequestsServed_ = requests;  // requests made during the capture stay due
  }
  // Moved only after a successful capture, so a failed key frame does not postpone the next one by
  // the full interval.
  if (keyDue) lastKey_ = now;
  const Rect whole = captured->image.bounds();
  batch_.clear();
  for (const Rect& r : captured->changed) {
    auto jpeg = encoder_.encodeRegion(captured->image, r, jpegQuality);
    if (!jpeg) continue;
    ++msgID_;
    (void)framer_.sendTile(msgID_, whole, r, r == whole, *jpeg,
                           [this](std::span<const std::uint8_t> m) { batch_.add(m); });
  }
  sendBatch();
}

bool ScreenStream::noteCapture(const std::string* error) {
  if (error) {
    // Only the first failure in a row is logged, since a locked screen would otherwise write a
    // line at every pass. Three failures followed by a success give one failure line and one
    // recovery line that says 3.
    if (++capFails_ == 1)
      log::printf("session: cannot capture the screen (input desktop {}): {}", deps_.describeDesktop(), *error);
    return true;
  }
  if (capFails_ > 0) {
    log::printf("session: screen capture working again after {} failed attempt(s)", capFails_);
    capFails_ = 0;
  }
  return false;
}

void ScreenStream::sendBatch() {
  if (!batch_.empty()) (void)channel_->sendBinaryBatch(batch_);
}

}  // namespace qva
