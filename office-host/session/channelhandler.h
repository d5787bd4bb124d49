#pragma once
// What a data channel's traffic is handed to. The session creates each channel with a handler object
// that owns that channel's state; a new channel adds a handler, not branches in the session. Also the
// seams through which handlers made elsewhere (clipboard, files, Ctrl+Alt+Delete) plug in.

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
  // good. Called from any thread, possibly more than once; must not wait on the network.
  virtual void onSessionEnd() {}
};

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

// Takes clipboard chunks (`clip`) that the viewer sends on `input`, as raw messages.
class ClipboardReceiver {
 public:
  virtual ~ClipboardReceiver() = default;
  virtual void receiveChunk(std::string_view message) = 0;
};

// Makes the handler of the `files` channel; the channel is created before the handler.
using FilesHandlerFactory = std::function<std::unique_ptr<ChannelHandler>(std::shared_ptr<net::DataChannel>)>;

}  // namespace qva
