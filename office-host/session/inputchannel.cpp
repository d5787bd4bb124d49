/*
 * Parses each viewer message and either hands it to the clipboard or injects it through pressed_,
 * which tracks what is held down until the session ends.
 */
#include "session/inputchannel.h"

#include "input/injector.h"

namespace qva {

InputChannel::InputChannel(std::shared_ptr<input::InputSink> system, Displays& displays,
                           std::function<int()> currentDisplay, SessionClipboard* clipboard)
    : pressed_(std::move(system)), displays_(displays), currentDisplay_(std::move(currentDisplay)), clipboard_(clipboard) {}

void InputChannel::onMessage(const net::ChannelMessage& message) {
  auto event = input::parseInputEvent(message.data);
  if (!event) return;
  if (event->T == "clip") {
    if (clipboard_) clipboard_->receiveChunk(message.data);
    return;
  }
  // The display is asked for at each event, so input follows a monitor switch at once.
  input::injectInput(*event, currentDisplay_(), displays_, pressed_);
}

}  // namespace qva
