#pragma once
// Sending files to the viewer: the outbox "Print to my computer" on the signed-in user's Desktop, and
// single files the viewer asks for with `get`. One file at a time.
//
// Wire messages (files channel):
//   office -> viewer  {"t":"in-offer","id":..,"name":..,"size":..}  binary: at most 16,384 bytes each
//                     {"t":"in-done","id":..,"name":..}  {"t":"in-error","id":..,"message":..}
//                     {"t":"in-cancelled","id":..}
//   viewer -> office  {"t":"in-accept"|"in-decline"|"in-cancel"|"in-received","id":..}
//
// An outgoing file moves offered -> streaming -> done -> (outbox files) awaiting receipt -> removed; it
// leaves the sender's current slot when its pump ends or at once when the viewer cancels. An outbox
// file is offered once its size has stayed the same for the stability wait across two scans, and is
// removed only after the viewer confirms it arrived, through the handle it was sent from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "files/transfer.h"

namespace qva::files {

// How often the outbox is looked at.
inline constexpr std::chrono::seconds outboxScanEvery{2};
// How long a file's size must stay the same before it is offered: a copy under way is not sent half.
inline constexpr std::chrono::milliseconds outboxStableFor{1500};
// How long an offer waits for the viewer's answer.
inline constexpr std::chrono::seconds offerAnswerWait{30};
// How long a sent outbox file waits for the viewer's receipt before it is left for a later offer.
inline constexpr std::chrono::seconds receiptWait{60};
// One binary message: the viewer's data-channel library reads messages into 64 KiB, and 16 KiB is
// what browsers send unfragmented everywhere.
inline constexpr std::size_t sendChunkBytes = 16384;
// Sending pauses while this much is queued on the channel, so a slow link does not fill memory.
inline constexpr std::uint64_t sendBrakeBytes = 4u << 20;
// How often a paused send looks at the queue again.
inline constexpr std::chrono::milliseconds sendBrakePoll{25};

// A file being sent, open with the signed-in user's access.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Removes the file through this handle, once it has checked that its outbox folder is still the
  // folder it was opened in and that the file's name there still names this very file; otherwise it
  // removes nothing and fails. Only for files opened with forDelete.
  virtual Result<void> removeIfSame() = 0;
};

struct OutboxEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;
};

// The outbox's file-system calls, made with the calling thread's identity.
class OutboxFileSystem {
 public:
  virtual ~OutboxFileSystem() = default;
  // Creates the folder and any missing parents.
  virtual Result<void> makeDirs(const std::string& dir) = 0;
  // The folder's entries with their sizes. Links (reparse points) are left out, and a folder that is
  // itself a link is refused: nothing in the outbox is ever reached through one.
  virtual Result<std::vector<OutboxEntry>> list(const std::string& dir) = 0;
  // Opens a file for reading. forDelete (outbox files): the file must be a plain file reached without
  // a link, in a folder that is not a link, and the handle can remove it later.
  virtual Result<std::unique_ptr<SourceFile>> open(const std::string& path, bool forDelete) = 0;
};

OutboxFileSystem& outboxFileSystem();

struct SenderDeps {
  FilesSend send;
  // The outbox folder (outboxPath of the signed-in user).
  std::function<Result<std::string>()> outboxDir;
  // Runs work as the signed-in user on the calling thread (asConsoleUser).
  std::function<Result<void>(const std::function<Result<void>()>&)> asUser;
  // The size of a file as the signed-in user; "%s is a folder" for a folder (statAsUser).
  std::function<Result<std::int64_t>(const std::string&)> statAsUser;
  OutboxFileSystem* fs = nullptr;
  Clock* clock = nullptr;
  std::chrono::nanoseconds stableFor = outboxStableFor;
};

std::shared_ptr<FileSender> makeFileSender(SenderDeps deps);

// The outbox folder's name inside the destination.
inline constexpr std::string_view outboxFolderName = "Print to my computer";

// The outbox: the signed-in user's default destination (destination()) joined with
// "Print to my computer"; its error is destination's.
class SignedInUser;
Result<std::string> outboxPath(SignedInUser& user);

// The factory the files channel's handler uses: the signed-in user's outbox, the platform's outbox
// calls and the steady clock.
SenderFactory senderFactory();

// "o" and the Unix time in nanoseconds, strictly above every id given before in this process even when
// the clock has not moved.
std::string nextOfferId();

}  // namespace qva::files
