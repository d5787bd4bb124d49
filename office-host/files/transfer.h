#pragma once
// The seam between the files channel's handler (fileschannel.h) and the two transfer services it
// carries: the receiver (files from the viewer) and the sender (the outbox and `get`). The handler
// makes one of each per session through the factories below, hands them the channel's send functions,
// and calls them as its messages arrive. Binary data is passed as the bytes of one message, the way
// the WebRTC layer delivers it (net::ChannelMessage).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace qva::files {

// The log lines of the work itself (a file received or sent, a folder made) go through a brake like
// every line a viewer can provoke, but one that lets a burst through: sending twenty files in a row is
// normal use, a hundred thousand in a minute is a flood.
inline constexpr std::chrono::seconds workLinePeriod{10};
inline constexpr std::uint64_t workLineBurst = 20;

// The send functions the session binds to its `files` channel and shares with both services.
struct FilesSend {
  // Encodes and sends one JSON value as a text message; dropped silently when the channel is not open
  // or encoding fails, a send failure is ignored. Safe from several threads at once.
  std::function<void(const json::Value&)> sendJSON;
  // Sends the bytes as one binary message and returns the channel's error.
  std::function<Result<void>(std::string_view bytes)> sendBin;
  // Bytes queued on the channel and not yet handed to the network.
  std::function<std::uint64_t()> buffered;
};

// Receives files from the viewer. onJSON and onBinary come from the handler's one file-work thread,
// one message at a time and in order; close from any thread, more than once.
class FileReceiver {
 public:
  virtual ~FileReceiver() = default;
  // Every text message that is not a browse command; ignores what is not its own.
  virtual void onJSON(std::string_view text) = 0;
  // Every binary message: the next bytes of the current incoming file.
  virtual void onBinary(std::string_view bytes) = 0;
  // The channel closed or the session ended: discards an unfinished file. Never waits on the network.
  virtual void close() = 0;
};

// Sends files to the viewer: the outbox and single files the viewer asks for.
class FileSender {
 public:
  virtual ~FileSender() = default;
  // The outbox task: scans until stop is requested or close() is called. The handler runs it on a
  // thread of its own, started when the channel opens, and stops and joins it at the end.
  virtual void run(std::stop_token stop) = 0;
  // Offers one file for `get`; runs on a browse task of the handler, as the signed-in user may be
  // needed. The error's own text goes to the viewer.
  virtual Result<void> sendPath(const std::string& path) = 0;
  // Every text message that is not a browse command, after the receiver has seen it.
  virtual void onReply(std::string_view text) = 0;
  // Stops the sender for good: every wait ends. From any thread, more than once.
  virtual void close() = 0;
  // Whether a file is being offered or sent: a `get` meanwhile is refused before its path is read.
  virtual bool busy() = 0;
};

// Makes a session's receiver with the channel's sendJSON.
using ReceiverFactory = std::function<std::shared_ptr<FileReceiver>(std::function<void(const json::Value&)> sendJSON)>;

// Makes a session's sender with the channel's send functions. Where its outbox is, how it opens files
// (openAsUser), its clock and its stability wait are the factory's own.
using SenderFactory = std::function<std::shared_ptr<FileSender>(FilesSend send)>;

}  // namespace qva::files
