#pragma once
// The `input` channel: the viewer's pointer and keyboard events, injected at the streamed display, and
// clipboard chunks, handed to the clipboard receiver. What the viewer holds down is released when the
// session ends (input/pressedinputs.h).

#include <functional>
#include <memory>

#include "input/inputsink.h"
#include "input/pressedinputs.h"
#include "screen/displays.h"
#include "session/channelhandler.h"

namespace qva {

class InputChannel final : public ChannelHandler {
 public:
  // `currentDisplay` is the streamed display; `clipboard` may be null (chunks are then dropped).
  InputChannel(std::shared_ptr<input::InputSink> system, Displays& displays, std::function<int()> currentDisplay,
               SessionClipboard* clipboard);

  void onMessage(const net::ChannelMessage& message) override;
  // Releases the keys and buttons still down; later events inject nothing.
  void onSessionEnd() override { pressed_.releaseAll(); }

 private:
  input::PressedInputs pressed_;
  Displays& displays_;
  const std::function<int()> currentDisplay_;
  SessionClipboard* const clipboard_;
};

}  // namespace qva
