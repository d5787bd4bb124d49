#pragma once
// The `control` channel: the display announcement when it opens, and the viewer's control messages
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

// Replies wait while this much is queued on `control`: a viewer that reads its replies never has more
// than a few hundred bytes there, and one that stops reading must not grow the office side's memory.
inline constexpr std::uint64_t controlReplyBacklog = 65536;

class ControlChannel final : public ChannelHandler {
 public:
  // `sas` may be null: the request is then ignored, as before Ctrl+Alt+Delete can be relayed.
  ControlChannel(std::shared_ptr<net::DataChannel> channel, ScreenStream& screen, Displays& displays, Clock& clock,
                 SasRequester* sas, ControlReply reply);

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
  const ControlReply reply_;
  LogBrake announcedLines_;
  LogBrake switchedLines_;
  LogBrake skippedLines_;
};

}  // namespace qva
