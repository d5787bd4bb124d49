#pragma once
// What a data channel's traffic is handed to. The session creates each channel with a handler object
// that owns that channel's state; a new channel adds a handler, not branches in the session. Also the
// seams through which handlers made elsewhere (clipboard, files, Ctrl+Alt+Delete) plug in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "net/webrtc.h"

namespace qva {

class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  // The WebRTC implementation's callbacks for this handler's channel: one at a time, in order.
  virtual void onOpen() {}
  virtual void onMessage(const net::ChannelMessage&) {}
  virtual void onClose() {}
  // The session's connection failed or closed, or the session closes: end this channel's work for
  // good. The session calls it once, on whichever thread ends its work first, and may be under the
  // host lock: it may join the handler's own tasks, which never take that lock, but must not wait on
  // the network. A handler's own destructor may call it again.
  virtual void onSessionEnd() {}
};

// Replies wait while this much is queued on `control`: a viewer that reads its replies never has more
// than a few hundred bytes there, and one that stops reading must not grow the office side's memory.
inline constexpr std::uint64_t controlReplyBacklog = 65536;

// Sends one JSON value on `control`, as the session's sendControl does.
using ControlReply = std::function<void(const json::Value&)>;

// Relays Ctrl+Alt+Delete for one session's `sas` messages. Each request works on a task the requester
// owns and answers with a `sas-result` through the reply it was made with.
class SasRequester {
 public:
  virtual ~SasRequester() = default;
  // Starts one request and returns at once.
  virtual void request() = 0;
  // Ends a waiting request without an answer and joins its task; no reply follows. Idempotent.
  virtual void stop() = 0;
};

// Makes a session's requester; `reply` sends on that session's `control`.
using SasFactory = std::function<std::unique_ptr<SasRequester>(ControlReply reply)>;

// A session's clipboard sharing. The session makes one outside pre-logon mode, starts it when `control`
// opens, hands it the viewer's `clip` chunks from `input`, and stops it when its work ends.
class SessionClipboard {
 public:
  virtual ~SessionClipboard() = default;
  // `control` is open: say "clip-ready" on it and start watching the office clipboard. Once; a call
  // after stop() does nothing.
  virtual void start() = 0;
  // One `clip` message from the viewer, raw; from the input channel's handler, one at a time.
  virtual void receiveChunk(std::string_view message) = 0;
  // Stops watching for good and returns once the watcher has ended. Idempotent, from any thread; the
  // watcher never takes the host lock, so this may run under it.
  virtual void stop() = 0;
};

// Makes a session's clipboard sharing, which sends on the session's `control` channel itself: a text
// goes out as several messages, paced by the clipboard rather than dropped when the channel backs up.
using ClipboardFactory = std::function<std::unique_ptr<SessionClipboard>(std::shared_ptr<net::DataChannel> control)>;

// Makes the handler of the `files` channel; the channel is created before the handler.
using FilesHandlerFactory = std::function<std::unique_ptr<ChannelHandler>(std::shared_ptr<net::DataChannel>)>;

}  // namespace qva
