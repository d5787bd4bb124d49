#include "session/controlchannel.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/logger.h"
#include "session/messages.h"

namespace qva {

ControlChannel::ControlChannel(std::shared_ptr<net::DataChannel> channel, ScreenStream& screen, Displays& displays,
                               Clock& clock, const SasFactory& newSas, SessionClipboard* clipboard)
    : channel_(std::move(channel)),
      screen_(screen),
      displays_(displays),
      clock_(clock),
      clipboard_(clipboard),
      sas_(newSas ? newSas([this](const json::Value& v) { send(v); }) : nullptr) {}

void ControlChannel::onOpen() {
  sendDisplays();
  // "clip-ready" and the watcher; the session makes no clipboard in pre-logon mode.
  if (clipboard_) clipboard_->start();
}

void ControlChannel::onSessionEnd() {
  if (sas_) sas_->stop();
  if (clipboard_) clipboard_->stop();
}

void ControlChannel::onMessage(const net::ChannelMessage& message) {
  auto msg = session::parseControlMessage(message.data);
  if (!msg) return;
  if (msg->t == "caps") {
    // A caps message without tiles gets no answer and changes nothing; whole frames simply
    // continue.
    if (!msg->tiles) return;
    screen_.enableTiles();
    send(session::capsOkMessage());
  } else if (msg->t == "display") {
    // The index goes on as the viewer sent it, because setDisplay() does the range check. A
    // refused index is neither answered nor logged.
    if (screen_.setDisplay(msg->index))
      switchedLines_.line(fmt::format("session: switched to monitor {}", msg->index), clock_.now());
  } else if (msg->t == "displays") {
    sendDisplays();
  } else if (msg->t == "keyframe") {
    screen_.requestKeyFrame();
  } else if (msg->t == "sas") {
    if (sas_) sas_->request();
  }
  // Anything else, "clip" included, is ignored here.
}

bool ControlChannel::backedUp() {
  // A backlog of exactly the limit still lets a reply through.
  if (channel_->bufferedAmount() <= controlReplyBacklog) return false;
  skippedLines_.line("session: the viewer is not reading the control channel; reply dropped", clock_.now());
  return true;
}

void ControlChannel::send(const json::Value& value) {
  if (channel_->readyState() != net::ChannelState::Open || backedUp()) return;
  (void)channel_->sendText(json::dump(value));
}

void ControlChannel::sendDisplays() {
  // Tested before the bounds are read, so a flood of requests costs no display lookups while the
  // channel is backed up.
  if (backedUp()) return;
  const std::vector<Rect> displays = displays_.bounds();
  const int count = displayCount(displays);
  const json::Value announcement = session::displaysMessage(count, screen_.display(), displays);
  if (auto sent = channel_->sendText(json::dump(announcement)); !sent)
    announcedLines_.line(fmt::format("session: announcing {} display(s) failed: {}", count, sent.error().message()),
                         clock_.now());
  else
    announcedLines_.line(fmt::format("session: announced {} display(s)", count), clock_.now());
}

}  // namespace qva
