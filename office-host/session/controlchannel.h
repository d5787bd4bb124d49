#pragma once
// The `control` channel: the display announcement when it opens (and the start of clipboard sharing), and the viewer's control messages
// (`caps`, `display`, `displays`, `keyframe`, `sas`). Display and tile requests go to the screen stream.
//
// A viewer can send requests faster than it reads the replies: replies are skipped while the channel
// holds more than controlReplyBacklog bytes unsent, and the log lines a viewer can provoke go through
// a LogBrake each.

#include <cstdint>
#include <memory>

#include "base/logbrake.h"
#include "screen/displays.h"
#include "session/channelhandler.h"
#include "session/screenstream.h"

namespace qva {

// base/clock.h; declared here so that this header does not bring the loop clock into files that still
// use the gateway's own.
class Clock;

class ControlChannel final : public ChannelHandler {
 public:
  // `sas` may be null: the request is then ignored, as before Ctrl+Alt+Delete can be relayed.
  // `clipboard` may be null (pre-logon mode, or no clipboard sharing): opening then announces the
  // displays only.
  ControlChannel(std::shared_ptr<net::DataChannel> channel, ScreenStream& screen, Displays& displays, Clock& clock,
                 SasRequester* sas, SessionClipboard* clipboard, ControlReply reply);

  void onOpen() override;
  void onMessage(const net::ChannelMessage& message) override;

  // One JSON value as a text message, if the channel is open and not backed up; failures are dropped.
  void send(const json::Value& value);
  // Announces the displays.
  void sendDisplays();

 private:
  bool backedUp();

  const std::shared_ptr<net::DataChannel> channel_;
  ScreenStream& screen_;
  Displays& displays_;
  Clock& clock_;
  SasRequester* const sas_;
  SessionClipboard* const clipboard_;
  const ControlReply reply_;
  LogBrake announcedLines_;
  LogBrake switchedLines_;
  LogBrake skippedLines_;
};

}  // namespace qva
