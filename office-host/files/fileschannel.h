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
// Every reply fits one data-channel message: a listing that would not is cut from the end.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "files/browse.h"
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
// The WebRTC library sends no message larger than this, and a larger one closes the channel.
inline constexpr std::size_t maxMessageBytes = 65536;

inline constexpr std::string_view textOpenFolderFirst = "Open the office folder it should go in first.";
inline constexpr std::string_view textBusy = "The office computer is still busy with earlier requests; try again in a moment.";

struct FilesChannelDeps {
  ReceiverFactory newReceiver;
  SenderFactory newSender;
  SignedInUser* user = nullptr;  // default: signedInUser()
  DriveLister drives;            // default: listDrives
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
  std::shared_ptr<FileReceiver> receiver_;
  std::shared_ptr<FileSender> sender_;
  SerialWorker fileWork_;
  BoundedTasks browseTasks_{maxBrowseTasks, maxWaitingBrowse};
  std::mutex mu_;                 // guards outbox_ and ended_
  std::jthread outbox_;           // the sender's run, from the channel's opening
  bool ended_ = false;
};

// The channel's send functions bound to a real channel: sendJSON drops what cannot go (not open, or
// larger than one message, logged).
FilesSend bindChannel(std::shared_ptr<net::DataChannel> channel);

// The session's factory of files handlers.
FilesHandlerFactory filesHandlerFactory(FilesChannelDeps deps);

}  // namespace qva::files
