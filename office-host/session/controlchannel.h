#pragma once
// The `control` channel: the display announcement when it opens (and the start of clipboard sharing), and the viewer's control messages
// (`caps`, `display`, `displays`, `keyframe`, `sas`). Display and tile requests go to the screen stream.
// It owns the session's Ctrl+Alt+Delete requester, which answers on this channel, and when the
// session's work ends it stops that and the clipboard watcher it started.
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
  // `newSas` may be empty: `sas` is then ignored, as before Ctrl+Alt+Delete can be relayed.
  // `clipboard` may be null (pre-logon mode, or no clipboard sharing): opening then announces the
  // displays only. Both `screen` and `clipboard` outlive this handler.
  ControlChannel(std::shared_ptr<net::DataChannel> channel, ScreenStream& screen, Displays& displays, Clock& clock,
                 const SasFactory& newSas, SessionClipboard* clipboard);

  void onOpen() override;
  void onMessage(const net::ChannelMessage& message) override;
  // Ends a waiting Ctrl+Alt+Delete request and the clipboard watcher, and returns once both tasks
  // have ended; neither takes the host lock.
  void onSessionEnd() override;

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
  SessionClipboard* const clipboard_;
  LogBrake announcedLines_;
  LogBrake switchedLines_;
  LogBrake skippedLines_;
  // Last: its task answers through send(), so it is stopped and joined before the rest goes.
  const std::unique_ptr<SasRequester> sas_;
};

}  // namespace qva
