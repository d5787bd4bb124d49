#pragma once
// Receiving files from the viewer, one at a time: an `offer` is checked, answered with the name the
// file will get, its bytes go into "<final name>.part", and the last byte renames that to the final
// name, which never replaces a file already there. The person at the computer gets a desktop notice.
//
// Wire messages (files channel):
//   viewer -> office  {"t":"offer","id":..,"name":..,"size":<integer>,"dir":..}   {"t":"cancel"}
//                     binary: the next bytes of the current file
//   office -> viewer  {"t":"accept","id":..,"name":..}  {"t":"done","id":..,"name":..}
//                     {"t":"error","id":..,"message":..}
//
// The receiver is idle or receiving; it moves to receiving on an accepted offer and back to idle
// through exactly one of finish, abort, cancel and close. Every way back except a saved file removes
// the .part file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "files/filesystem.h"
#include "files/transfer.h"

namespace qva::files {

// A temporary file being written. Made by PartFileSystem; it never stands for a link or a file with a
// second name, and it is renamed and removed through its own handle, so a link planted under its name
// afterwards is never followed. While it is held, no other transfer can take the same name. Its methods
// serialise on the file itself: a discard from another thread waits for a write under way, and a write
// after a discard fails.
class PartFile {
 public:
  virtual ~PartFile() = default;
  virtual Result<void> write(std::string_view data) = 0;
  // The end of writing: the data is flushed to the disk (FlushFileBuffers; fsync on Linux). Fails as
  // closing a written file can, and then nothing may be reported saved.
  virtual Result<void> endWriting() = 0;
  // Gives the file the name finalPath in its own folder, and makes the new name durable (on Linux the
  // folder is flushed too). Fails, leaving everything as it was, when a file of that name exists: it
  // never replaces one. The mark of ours (see PartFileSystem) does not go with it.
  virtual Result<void> rename(const std::string& finalPath) = 0;
  // Closes the file and removes it if it has not been renamed; errors are ignored. Idempotent.
  virtual void discard() = 0;
};

// The name of the mark a .part file of ours carries while it is written: an extended attribute
// "user.<name>" on Linux, a named stream "<file>:<name>" on Windows volumes that have named streams.
inline constexpr std::string_view partMarkName = "quelmar-veraduz-azirer.part";

// The answer of PartFileSystem::create for a name that is not free for this transfer.
const Error& errPartTaken();

class PartFileSystem {
 public:
  virtual ~PartFileSystem() = default;
  // Creates path exclusively, for writing, and marks it as ours. When something is there already: a
  // plain file of ours that nobody holds (left by an agent that ended mid-transfer) is taken over and
  // emptied; everything else (a .part another transfer holds, a file of the user's that happens to
  // have the name, a link, a folder, a file with a second name) is left exactly as it is and the answer
  // is errPartTaken, so the caller moves on to the next free name. Other failures are returned as
  // they are.
  virtual Result<std::unique_ptr<PartFile>> create(const std::string& path) = 0;
};

// The platform's .part files: the calling thread's identity makes and opens them.
PartFileSystem& partFileSystem();

// Where desktop notices go.
class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  virtual void show(std::string_view title, std::string_view body) = 0;
};

// Windows: the tray's notice hook (nothing when no tray is up). Linux: the same hook, and each notice
// appended as one line "<title><TAB><body>" to the stand-ins' "notices" file (backslash, line feed
// and tab written as \\, \n, \t).
std::shared_ptr<NoticeSink> desktopNotices();

// One saved file, as a notice tells of it.
struct SavedFile {
  std::string name;    // the final file name
  std::string folder;  // the folder it was saved in
  bool toFolder = false;  // the viewer chose the folder; otherwise it went to the desktop
};

std::string savedNotice(const SavedFile& file);
std::string heldNotice(int count, std::string_view folderText);

// The notices of saved files: the first after a quiet spell is shown at once, files that follow
// within the quiet period are counted and shown together once a quiet period has passed without
// another. Owns the thread that shows held notices; destroying it shows what is still held at once,
// so that no file goes unannounced when a session ends early.
class NoticeBoard {
 public:
  // The quiet period between notices; the person at the computer should not get a pile of balloons.
  static constexpr std::chrono::seconds defaultQuiet{4};

  NoticeBoard(std::shared_ptr<NoticeSink> sink, Clock& clock, std::chrono::nanoseconds quiet = defaultQuiet);
  ~NoticeBoard();
  NoticeBoard(const NoticeBoard&) = delete;
  NoticeBoard& operator=(const NoticeBoard&) = delete;

  void saved(const SavedFile& file);

 private:
  void timerLoop(std::stop_token stop);
  void flush();

  struct State;
  std::unique_ptr<State> s_;
};

// What a receiver needs from outside; the production factory binds the signed-in user's functions.
struct ReceiverDeps {
  std::function<void(const json::Value&)> sendJSON;
  // Runs work as the signed-in user on the calling thread (asConsoleUser).
  std::function<Result<void>(const std::function<Result<void>()>&)> asUser;
  // The default folder for received files (the signed-in user's Desktop).
  std::function<Result<std::string>()> destination;
  // As the signed-in user: the folder exists, is one and takes a new file.
  std::function<Result<void>(const std::string&)> writableDir;
  // Free bytes on the folder's volume, asked as the signed-in user; nullopt when that cannot be told.
  std::function<std::optional<std::int64_t>(const std::string&)> diskFree;
  // Whether a name is taken in the destination; asked inside asUser, so as the signed-in user.
  FileSystem* fs = nullptr;
  // The viewer's text for a folder error (friendlyFSError).
  std::function<std::string(const Error&)> friendlyError;
  PartFileSystem* parts = nullptr;
  std::shared_ptr<NoticeSink> notices;
  Clock* clock = nullptr;
  std::chrono::nanoseconds noticeQuiet = NoticeBoard::defaultQuiet;
};

// Space kept free on the destination's volume after the file ("1 GB" in the viewer's text).
inline constexpr std::int64_t spareBytes = std::int64_t{1} << 30;

std::shared_ptr<FileReceiver> makeFileReceiver(ReceiverDeps deps);

// The factory the files channel's handler uses: the signed-in user's folders, the platform's .part
// files, desktop notices and the steady clock.
ReceiverFactory receiverFactory();

}  // namespace qva::files
