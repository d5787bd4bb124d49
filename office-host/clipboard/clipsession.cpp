#include "clipboard/clipsession.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/utf8.h"

namespace qva::clipboard {

ClipSession::ClipSession(std::shared_ptr<SystemClipboard> clipboard, std::shared_ptr<net::DataChannel> control,
                         Clock& clock)
    : clipboard_(std::move(clipboard)), control_(std::move(control)), clock_(clock) {}

ClipSession::~ClipSession() { stop(); }

void ClipSession::start() {
  std::lock_guard run(runMu_);
  if (state_ != State::idle) return;
  state_ = State::watching;
  (void)control_->sendText(R"({"t":"clip-ready"})");
  watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
}

void ClipSession::stop() {
  ended_ = true;
  // A second caller waits here until the first one's join is done.
  std::lock_guard run(runMu_);
  state_ = State::stopped;
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

void ClipSession::watch(std::stop_token stop) {
  // The text already on the clipboard is not sent: only later changes are.
  std::uint64_t seen = clipboard_->sequence();
  auto next = clock_.now() + pollPeriod;
  while (clock_.sleepUntil(next, stop)) {
    const std::uint64_t now = clipboard_->sequence();
    if (now != seen) {
      // Remembered whatever comes of it: a read that fails is tried again only after the next change.
      seen = now;
      onChange(stop);
    }
    next += pollPeriod;
    // A long send skips the ticks it overran rather than catching up with them.
    if (const auto t = clock_.now(); next <= t) next = t + pollPeriod;
  }
}

void ClipSession::onChange(std::stop_token stop) {
  auto read = clipboard_->readText();
  if (!read) {
    if (!read.error().is(errNoText())) log::printf("clipboard: {}", read.error().message());
    return;
  }
  // The JSON writer would put U+FFFD for ill-formed bytes anyway; doing it here keeps the chunk sizes
  // exact.
  const std::string text = toUnixLines(toValidUTF8(*read));
  bool same = false;
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    same = text == last_;
    last_ = text;
    id = ++id_;
  }
  // Equal to the last text: copied again, or just written from the viewer.
  if (same || text.empty()) return;
  if (text.size() > maxTextBytes) {
    log::printf("clipboard: {} bytes copied, more than the {} KB shared; not sent", text.size(), maxTextBytes / 1024);
    return;
  }
  sendText(id, text, std::move(stop));
}

void ClipSession::sendText(std::uint32_t id, const std::string& text, std::stop_token stop) {
  const std::vector<ClipMsg> chunks = clipChunks(id, text);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    Error why("");
    switch (sendPaced(encodeChunk(chunks[k]), stop, why)) {
      case Sent::ok:
        continue;
      case Sent::notOpen:  // the viewer is gone; nothing to tell
      case Sent::stopped:
        return;
      case Sent::failed:
        // The viewer keeps the chunks it has until the next text replaces them; it never gets the rest.
        log::printf("clipboard: sending the copied text to the viewer failed after {} of {} chunks; the rest is not sent: {}",
                    k, chunks.size(), why.message());
        return;
    }
  }
}

ClipSession::Sent ClipSession::sendPaced(const std::string& message, std::stop_token stop, Error& why) {
  const auto deadline = clock_.now() + drainPatience;
  for (;;) {
    if (control_->readyState() != net::ChannelState::Open) return Sent::notOpen;
    if (control_->bufferedAmount() <= sendBacklog) break;
    if (clock_.now() >= deadline) {
      why = Error(fmt::format("the viewer took nothing from the control channel for {}", formatDuration(drainPatience)));
      return Sent::failed;
    }
    if (!clock_.sleepFor(drainPoll, stop)) return Sent::stopped;
  }
  if (auto sent = control_->sendText(message); !sent) {
    why = sent.error();
    return Sent::failed;
  }
  return Sent::ok;
}

void ClipSession::receiveChunk(std::string_view message) {
  if (ended_) return;
  auto chunk = json::decode<ClipMsg>(message);
  if (!chunk) return;
  auto whole = in_.add(*chunk);
  // The JSON reader takes only well-formed strings, and whole pieces join to a well-formed text; the
  // check keeps anything else off the clipboard all the same.
  if (!whole || !isValidUTF8(*whole)) return;
  const std::string text = toUnixLines(*whole);
  std::string previous;
  {
    std::lock_guard lock(mu_);
    if (text == last_) return;
    previous = std::exchange(last_, text);
  }
  auto written = clipboard_->writeText(toWindowsLines(text));
  if (written) return;
  {
    // The text did not reach the clipboard: the same text sent again is tried again.
    std::lock_guard lock(mu_);
    if (last_ == text) last_ = std::move(previous);
  }
  const std::string reason = written.error().message();
  pasteLines_.line(fmt::format("clipboard: could not paste from the viewer: {}", reason), clock_.now());
  sendError(reason);
}

void ClipSession::sendError(const std::string& message) {
  // Like every reply on `control`: dropped when the channel is closed, or backed up by a viewer that
  // does not read it.
  if (control_->readyState() != net::ChannelState::Open || control_->bufferedAmount() > controlReplyBacklog) return;
  json::Value reply = json::Value::object();
  reply["t"] = "clip-error";
  reply["message"] = message;
  (void)control_->sendText(json::dump(reply));
}

ClipboardFactory clipboardFactory(std::shared_ptr<SystemClipboard> clipboard, Clock& clock) {
  return [clipboard = std::move(clipboard), &clock](std::shared_ptr<net::DataChannel> control) {
    return std::unique_ptr<SessionClipboard>(std::make_unique<ClipSession>(clipboard, std::move(control), clock));
  };
}

}  // namespace qva::clipboard
