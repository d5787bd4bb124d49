#include "files/receive.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/logbrake.h"
#include "base/logger.h"
#include "base/stopwait.h"
#include "base/clock.h"
#include "files/browse.h"
#include "files/naming.h"
#include "files/paths.h"
#include "files/user.h"

namespace qva::files {

// ---- notices ----

std::string savedNotice(const SavedFile& file) {
  if (file.toFolder) return fmt::format("{} was saved to {}.", file.name, file.folder);
  return fmt::format("{} was saved to the desktop.", file.name);
}

std::string heldNotice(int count, std::string_view folderText) {
  const std::string_view noun = count == 1 ? "file was" : "files were";
  if (!folderText.empty()) return fmt::format("{} more {} saved to {}.", count, noun, folderText);
  return fmt::format("{} more {} saved.", count, noun);
}

struct NoticeBoard::State {
  State(std::shared_ptr<NoticeSink> sink, Clock& clock, std::chrono::nanoseconds quiet)
      : sink(std::move(sink)), clock(clock), quiet(quiet) {}
  std::shared_ptr<NoticeSink> sink;
  Clock& clock;
  std::chrono::nanoseconds quiet;

  std::mutex mu;                        // guards everything below
  std::condition_variable_any armed;    // a held notice got a deadline
  std::optional<Clock::time_point> lastNotice;
  int held = 0;
  std::string heldDir;                  // shared folder text of the held files; empty when they differ
  std::optional<Clock::time_point> due; // when the held notice shows; only ever moves later
  std::jthread timer;                   // last: stops and joins before the rest goes
};

NoticeBoard::NoticeBoard(std::shared_ptr<NoticeSink> sink, Clock& clock, std::chrono::nanoseconds quiet)
    : s_(std::make_unique<State>(std::move(sink), clock, quiet)) {
  if (s_->quiet <= std::chrono::nanoseconds::zero()) s_->quiet = defaultQuiet;
  s_->timer = std::jthread([this](std::stop_token stop) { timerLoop(std::move(stop)); });
}

NoticeBoard::~NoticeBoard() {
  s_->timer.request_stop();
  s_->armed.notify_all();
  if (s_->timer.joinable()) s_->timer.join();
  flush();  // what is still held is told now rather than never
}

void NoticeBoard::saved(const SavedFile& file) {
  std::lock_guard lock(s_->mu);
  const auto now = s_->clock.now();
  if (s_->held == 0 && (!s_->lastNotice || now - *s_->lastNotice >= s_->quiet)) {
    s_->lastNotice = now;
    if (s_->sink) s_->sink->show("File received", savedNotice(file));
    return;
  }
  const std::string folderText = file.toFolder ? file.folder : std::string("the desktop");
  if (s_->held == 0)
    s_->heldDir = folderText;
  else if (s_->heldDir != folderText)
    s_->heldDir.clear();
  ++s_->held;
  s_->due = now + std::chrono::duration_cast<Clock::time_point::duration>(s_->quiet);
  s_->armed.notify_all();
}

void NoticeBoard::timerLoop(std::stop_token stop) {
  for (;;) {
    Clock::time_point due;
    {
      std::unique_lock lock(s_->mu);
      if (!qva::wait(s_->armed, lock, stop, [&] { return s_->due.has_value(); })) return;
      due = *s_->due;
    }
    if (!s_->clock.sleepUntil(due, stop)) return;
    {
      std::lock_guard lock(s_->mu);
      // A file held meanwhile moved the deadline on: sleep again.
      if (!s_->due || s_->clock.now() < *s_->due) continue;
    }
    flush();
  }
}

void NoticeBoard::flush() {
  int count = 0;
  std::string dir;
  {
    std::lock_guard lock(s_->mu);
    count = std::exchange(s_->held, 0);
    dir = std::exchange(s_->heldDir, {});
    s_->due.reset();
    s_->lastNotice = s_->clock.now();
  }
  // Shown outside the lock: the sink may take its time.
  if (count > 0 && s_->sink) s_->sink->show("Files received", heldNotice(count, dir));
}

// ---- the receiver ----

const Error& errPartTaken() {
  static const Error err("that .part name is in use");
  return err;
}

namespace {

// The only kinds the receiver reads; every other message reaches it too and is ignored.
struct ReceiverMsg {
  std::string t;
  std::string id;
  std::string name;
  std::int64_t size = 0;  // an integer: a fraction, a string or a number past 2^63-1 makes the message unreadable
  std::string dir;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("id", id);
    v("name", name);
    v("size", size);
    v("dir", dir);
  }
};

struct IncomingFile {
  std::string id;
  std::string name;  // the final file name, which may differ from the offered one
  std::int64_t size = 0;
  std::int64_t written = 0;  // only the file-work thread touches it
  std::unique_ptr<PartFile> part;
  std::string tmpPath;
  std::string dstPath;
  bool toFolder = false;
};

enum class ReceiveState { idle, receiving };

json::Value message(std::initializer_list<std::pair<const char*, std::string>> fields) {
  json::Value v = json::Value::object();
  for (const auto& [k, s] : fields) v[k] = s;
  return v;
}

class Receiver final : public FileReceiver {
 public:
  explicit Receiver(ReceiverDeps deps)
      : deps_(std::move(deps)), notices_(deps_.notices, *deps_.clock, deps_.noticeQuiet) {}

  void onJSON(std::string_view text) override {
    auto msg = json::decode<ReceiverMsg>(text);
    if (!msg) return;
    if (msg->t == "offer")
      offer(*msg);
    else if (msg->t == "cancel")
      cancel();
  }

  void onBinary(std::string_view bytes) override {
    std::shared_ptr<IncomingFile> file;
    {
      std::lock_guard lock(mu_);
      file = cur_;
    }
    if (!file) return;
    const auto len = static_cast<std::int64_t>(bytes.size());
    if (len > file->size - file->written) {
      abortCurrent(file, "The file sent more data than it said it would.");
      return;
    }
    if (auto w = file->part->write(bytes); !w) {
      if (!isCurrent(file)) return;  // closed meanwhile: its write failed as it should
      lines_.write.line(fmt::format("filetransfer: write {}: {}", file->tmpPath, w.error().message()),
                        deps_.clock->now());
      abortCurrent(file, "The office computer could not write the file.");
      return;
    }
    file->written += len;
    if (file->written == file->size) finish();
  }

  void close() override {
    auto file = takeCurrent();
    if (!file) return;
    file->part->discard();
    log::printf("filetransfer: session ended with {} unfinished", quote(file->name));
  }

 private:
  void sendError(const std::string& id, const std::string& text) {
    deps_.sendJSON(message({{"t", "error"}, {"id", id}, {"message", text}}));
  }

  void offer(const ReceiverMsg& m) {
    if (m.id.empty()) return;
    if (m.size < 0) return sendError(m.id, "That file has no size.");
    {
      std::lock_guard lock(mu_);
      if (state_ == ReceiveState::receiving) return sendError(m.id, "Another file is still transferring.");
    }

    std::string folder;
    if (!m.dir.empty()) {
      // Only a local folder: a network path would make the computer sign in to any server as the user.
      auto dir = cleanPath(m.dir);
      if (!dir) return sendError(m.id, deps_.friendlyError(dir.error()));
      if (auto ok = deps_.writableDir(*dir); !ok) return sendError(m.id, deps_.friendlyError(ok.error()));
      folder = *dir;
    } else {
      auto dest = deps_.destination();
      if (!dest) {
        lines_.noDestination.line(fmt::format("filetransfer: no destination folder: {}", dest.error().message()),
                                  deps_.clock->now());
        if (dest.error().is(errNobodySignedIn()))
          return sendError(m.id, "Nobody is signed in at the office computer, so there is no desktop to save to.");
        return sendError(m.id, "The office computer has nowhere to put the file right now.");
      }
      folder = *dest;
    }

    // Signed: a size above the free space always fails.
    if (auto free = deps_.diskFree(folder); free && *free - m.size < spareBytes) {
      return sendError(m.id, fmt::format("The office computer does not have enough free disk space for this file "
                                    "({} free; it needs {}, plus 1 GB left spare).",
                                    humanBytes(*free), humanBytes(m.size)));
    }

    const std::string cleaned = sanitizeFilename(m.name);
    auto file = std::make_shared<IncomingFile>();
    file->id = m.id;
    file->size = m.size;
    file->toFolder = !m.dir.empty();
    // The first number whose name is free and whose .part this transfer gets to itself: a name another
    // transfer is writing (another viewer sending the same name) or a .part of the user's moves on to
    // the next number, like a name already taken. Every check as the signed-in user.
    bool noName = true;
    std::string failedPart;
    auto made = deps_.asUser([&]() -> Result<void> {
      for (int n = 1; n <= maxNameNumber; ++n) {
        const std::string dst = joinPath(folder, numberedName(cleaned, n));
        if (exists(*deps_.fs, dst)) continue;
        auto part = deps_.parts->create(dst + ".part");
        if (!part && part.error().is(errPartTaken())) continue;
        noName = false;
        if (!part) {
          failedPart = dst + ".part";
          return fail(part.error());
        }
        file->part = std::move(*part);
        file->dstPath = dst;
        file->tmpPath = dst + ".part";
        return {};
      }
      return {};
    });
    if (made && noName) return sendError(m.id, tooManyNamed(cleaned).message());
    if (!made) {
      const std::string part = failedPart.empty() ? joinPath(folder, cleaned) + ".part" : failedPart;
      lines_.create.line(fmt::format("filetransfer: cannot create {}: {}", part, made.error().message()),
                         deps_.clock->now());
      return sendError(m.id, "The office computer could not create the file.");
    }
    file->name = lastElement(file->dstPath);

    {
      std::lock_guard lock(mu_);
      cur_ = file;
      state_ = ReceiveState::receiving;
    }
    lines_.receiving.line(fmt::format("filetransfer: receiving {} ({} bytes) -> {}", quote(cleaned), m.size, file->dstPath),
                          deps_.clock->now());
    deps_.sendJSON(message({{"t", "accept"}, {"id", file->id}, {"name", file->name}}));
    if (m.size == 0) finish();
  }

  void finish() {
    auto file = takeCurrent();
    if (!file) return;
    if (auto c = file->part->endWriting(); !c) {
      lines_.close.line(fmt::format("filetransfer: close {}: {}", file->tmpPath, c.error().message()),
                        deps_.clock->now());
      file->part->discard();
      return sendError(file->id, "The office computer could not finish writing the file.");
    }
    // A file that appeared under the final name meanwhile makes the rename fail; it is left alone.
    if (auto r = deps_.asUser([&] { return file->part->rename(file->dstPath); }); !r) {
      lines_.rename.line(fmt::format("filetransfer: rename {}: {}", file->tmpPath, r.error().message()),
                         deps_.clock->now());
      file->part->discard();
      return sendError(file->id, "The office computer could not save the file.");
    }
    file->part->discard();  // closes it; a renamed file stays
    lines_.saved.line(fmt::format("filetransfer: saved {} ({} bytes)", file->dstPath, file->written),
                      deps_.clock->now());
    notices_.saved(SavedFile{.name = file->name, .folder = parentPath(file->dstPath), .toFolder = file->toFolder});
    deps_.sendJSON(message({{"t", "done"}, {"id", file->id}, {"name", file->name}}));
  }

  void abortCurrent(const std::shared_ptr<IncomingFile>& file, const std::string& text) {
    {
      std::lock_guard lock(mu_);
      if (cur_ != file) return;
      cur_.reset();
      state_ = ReceiveState::idle;
    }
    file->part->discard();
    lines_.aborted.line(fmt::format("filetransfer: aborted {}: {}", quote(file->name), text), deps_.clock->now());
    sendError(file->id, text);
  }

  // The viewer's `cancel` ends the current file whatever id it carries; nothing is sent back.
  void cancel() {
    auto file = takeCurrent();
    if (!file) return;
    file->part->discard();
    lines_.cancelled.line(fmt::format("filetransfer: {} cancelled by the user", quote(file->name)), deps_.clock->now());
  }

  // Every way back to idle starts here, so exactly one of them disposes of a file.
  std::shared_ptr<IncomingFile> takeCurrent() {
    std::lock_guard lock(mu_);
    state_ = ReceiveState::idle;
    return std::exchange(cur_, nullptr);
  }

  bool isCurrent(const std::shared_ptr<IncomingFile>& file) {
    std::lock_guard lock(mu_);
    return cur_ == file;
  }

  // The lines a viewer can repeat at will, each kind braked for this session.
  struct Lines {
    LogBrake noDestination, create, write, close, rename, aborted, cancelled;
    LogBrake receiving{workLinePeriod, workLineBurst}, saved{workLinePeriod, workLineBurst};
  };

  ReceiverDeps deps_;
  Lines lines_;
  NoticeBoard notices_;  // its timer outlives a transfer; destroyed with the receiver
  std::mutex mu_;        // guards state_ and cur_
  ReceiveState state_ = ReceiveState::idle;
  std::shared_ptr<IncomingFile> cur_;
};

}  // namespace

std::shared_ptr<FileReceiver> makeFileReceiver(ReceiverDeps deps) { return std::make_shared<Receiver>(std::move(deps)); }

ReceiverFactory receiverFactory() {
  return [](std::function<void(const json::Value&)> sendJSON) {
    SignedInUser& user = signedInUser();
    ReceiverDeps deps;
    deps.sendJSON = std::move(sendJSON);
    deps.asUser = [&user](const std::function<Result<void>()>& work) { return user.asConsoleUser(work); };
    deps.destination = [&user] { return destination(user); };
    deps.writableDir = [&user](const std::string& dir) { return user.writableDirAsUser(dir); };
    deps.diskFree = [&user](const std::string& dir) { return user.diskFree(dir); };
    deps.fs = &user.fs();
    deps.friendlyError = [](const Error& err) { return friendlyFSError(err); };
    deps.parts = &partFileSystem();
    deps.notices = desktopNotices();
    deps.clock = &steadyClock();
    return makeFileReceiver(std::move(deps));
  };
}

}  // namespace qva::files
