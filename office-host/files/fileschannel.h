#pragma once
// The `files` channel's handler: browsing (`ls`, `mkdir`) and `get` as bounded tasks of their own, and
// everything else handed in order to the receiver and the sender, which it makes when the channel is
// set up.
//
// Threads: the WebRTC layer delivers messages one at a time on its callback thread. Transfer messages
// and binary data are handed to this channel's one file-work thread and the callback waits for them
// (so the order holds, and a slow write holds the viewer back through the transport); browse commands
// run on at most maxBrowseTasks task threads, never delaying transfer data. All of them are threads
// owned here, since file work impersonates the signed-in user.
//
// Every reply fits one data-channel message: a listing that would not is cut from the end, and says so
// ("cut": true, with "total" the entries it had before the cut). The message size is read through a
// function the channel is made with (the WebRTC channel's own limit, once the library tells it).
//
// A viewer can ask faster than it reads: a reply is dropped while more is queued on the channel than
// a transfer itself ever queues plus the 64 KiB that `control` allows its replies, and every log line
// a viewer can provoke goes through a LogBrake of this session's.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/logbrake.h"
#include "files/browse.h"
#include "files/outbox.h"
#include "files/transfer.h"
#include "files/user.h"
#include "files/worktasks.h"
#include "net/webrtc.h"
#include "session/channelhandler.h"

namespace qva::files {

// Browse commands at once per session: a viewer clicking around needs one or two; more would let one
// viewer tie up the disk.
inline constexpr std::size_t maxBrowseTasks = 4;
// Browse commands that may wait for a free task; beyond that they are refused.
inline constexpr std::size_t maxWaitingBrowse = 16;
// The largest message by default: the WebRTC library reads messages into 65,535 bytes, and a larger
// one closes the channel.
inline constexpr std::size_t defaultMaxMessageBytes = 65535;
// Replies wait while this much is queued: all a transfer queues (the send brake and one chunk) and,
// on top, the same 64 KiB that `control` allows.
inline constexpr std::uint64_t filesReplyBacklog = sendBrakeBytes + sendChunkBytes + controlReplyBacklog;

inline constexpr std::string_view textOpenFolderFirst = "Open the office folder it should go in first.";
inline constexpr std::string_view textBusy = "The office computer is still busy with earlier requests; try again in a moment.";

struct FilesChannelDeps {
  ReceiverFactory newReceiver;
  SenderFactory newSender;
  SignedInUser* user = nullptr;  // default: signedInUser()
  DriveLister drives;            // default: listDrives
  // The largest message the channel sends, in bytes. Default: the data channel's maxMessageSize() in
  // filesHandlerFactory, defaultMaxMessageBytes elsewhere.
  std::function<std::size_t()> maxMessageBytes;
  // The time of the log brakes. Default: steadyClock().
  Clock* clock = nullptr;
};

class FilesChannel final : public ChannelHandler {
 public:
  // Sets up the channel's services in order: the receiver with send.sendJSON, then the sender with
  // all three send functions.
  FilesChannel(FilesSend send, FilesChannelDeps deps);
  ~FilesChannel() override;

  void onOpen() override;
  void onMessage(const net::ChannelMessage& message) override;
  void onClose() override;
  void onSessionEnd() override;

  // Answers one `ls` / `mkdir` (on the calling thread).
  void listRemote(const std::string& path);
  void makeFolder(const std::string& id, const std::string& dir, const std::string& name);

 private:
  void browse(std::string what, std::function<void()> task, std::function<void()> refuse);
  void getFile(const std::string& path);
  void endTransfers();

  FilesSend send_;
  SignedInUser& user_;
  DriveLister drives_;
  std::function<std::size_t()> maxMessage_;
  Clock& clock_;
  LogBrake refusedLines_;  // too many browse commands
  LogBrake refusedMkdirLines_;                               // folders that could not be made
  LogBrake madeLines_{workLinePeriod, workLineBurst};        // folders made
  LogBrake cutLines_;      // listings cut to fit
  std::shared_ptr<FileReceiver> receiver_;
  std::shared_ptr<FileSender> sender_;
  SerialWorker fileWork_;
  BoundedTasks browseTasks_{maxBrowseTasks, maxWaitingBrowse};
  std::mutex mu_;                 // guards outbox_ and ended_
  std::jthread outbox_;           // the sender's run, from the channel's opening
  bool ended_ = false;
  std::mutex endMu_;              // one end at a time: a second caller returns once the first has ended all
};

// The channel's send functions bound to a real channel: sendJSON drops what cannot go (not open,
// larger than maxMessageBytes(), or while more than filesReplyBacklog is queued; logged through
// brakes of this channel's own).
FilesSend bindChannel(std::shared_ptr<net::DataChannel> channel, std::function<std::size_t()> maxMessageBytes = {},
                      Clock* clock = nullptr);

// The session's factory of files handlers.
FilesHandlerFactory filesHandlerFactory(FilesChannelDeps deps);

}  // namespace qva::files
