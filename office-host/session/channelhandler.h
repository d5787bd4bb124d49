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

// Relays Ctrl+Alt+Delete for a viewer's `sas`. Works on a task of its own and answers through `reply`
// (a `sas-result`), which may be called after the session has gone and then sends nothing.
class SasRequester {
 public:
  virtual ~SasRequester() = default;
  virtual void requestSas(ControlReply reply) = 0;
};

// Takes clipboard chunks (`clip`) that the viewer sends on `input`, as raw messages.
class ClipboardReceiver {
 public:
  virtual ~ClipboardReceiver() = default;
  virtual void receiveChunk(std::string_view message) = 0;
};

// Makes the handler of the `files` channel; the channel is created before the handler.
using FilesHandlerFactory = std::function<std::unique_ptr<ChannelHandler>(std::shared_ptr<net::DataChannel>)>;

}  // namespace qva
