/*
 * Sends files from the office computer to the viewer, one at a time, each on a thread of its own.
 * A file comes in through sendPath or through scan, which run repeats to find outbox files whose
 * size has settled; both claim cur_ before start hands the file to a pump. The pump offers it,
 * waits for the answer, streams it and removes an outbox file once receipt is confirmed. onReply
 * puts the viewer's answers into the file's slots, which wakes the pump. close ends the waits, and
 * the destructor joins the pumps.
 */
#include "files/outbox.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/logbrake.h"
#include "base/logger.h"
#include "files/paths.h"
#include "files/user.h"

namespace qva::files {

// Ids strictly increase within the process even if the clock stands still or steps back: with last
// at 1000 and a clock reading of 990, next is 1001 and the id "o1001".
std::string nextOfferId() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t prev = last.load();
  std::int64_t next = 0;
  // A failed exchange loads the current value into prev, so next is worked out again and two
  // threads never get the same number.
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return "o" + std::to_string(next);
}

namespace {

struct ReplyMsg {
  std::string t;
  std::string id;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("id", id);
  }
};

// One answer slot: only the first answer counts. Putting one wakes the waiting pump.
class AnswerSlot {
 public:
  // The value is stored before the stop is raised, so a pump woken by it finds the answer in
  // get(). The stop stays raised, so an answer that comes before the pump starts waiting is not
  // missed.
  void put(bool value) {
    {
      std::lock_guard lock(mu_);
      if (!value_) value_ = value;
    }
    wake_.request_stop();
  }
  // Empty means no answer came: the wait ran out or wake() ended it.
  std::optional<bool> get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Ends a wait without an answer (the sender stops).
  void wake() { wake_.request_stop(); }
  std::stop_token token() const { return wake_.get_token(); }

 private:
  std::mutex mu_;
  std::optional<bool> value_;
  std::stop_source wake_;
};

struct OutgoingFile {
  std::string id;
  std::string path;
  std::string name;
  std::int64_t size = 0;
  bool clearAfter = false;  // an outbox file: removed after the viewer confirms receipt
  AnswerSlot accepted;
  AnswerSlot received;

  std::mutex cmu;  // guards cancelled; held while a chunk is sent, so no chunk follows a cancel
  bool cancelled = false;

  // Blocks while a chunk is being sent, since stream holds cmu across its check and its send.
  void cancel() {
    std::lock_guard lock(cmu);
    cancelled = true;
  }
  bool isCancelled() {
    std::lock_guard lock(cmu);
    return cancelled;
  }
};

json::Value msg(std::initializer_list<std::pair<const char*, json::Value>> fields) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : fields) v[k] = x;
  return v;
}

class Sender final : public FileSender {
 public:
  explicit Sender(SenderDeps deps) : deps_(std::move(deps)) {}

  // pumps_ is moved out under the lock but joined without it: a pump takes mu_ before it ends, so
  // joining under the lock would hang. The join must come before the other members go, because the
  // pumps use them.
  ~Sender() override {
    close();
    std::vector<Pump> pumps;
    {
      std::lock_guard lock(mu_);
      pumps = std::move(pumps_);
    }
    pumps.clear();  // joins each pump; every wait of theirs has ended
  }

  // Waits on the sender's own stop, which close() raises; the handler's stop is seen at each tick.
  void run(std::stop_token stop) override {
    const auto own = stop_.get_token();
    while (!stop.stop_requested() && !own.stop_requested()) {
      if (!deps_.clock->sleepFor(outboxScanEvery, own)) return;
      if (stop.stop_requested()) return;
      scan();
    }
  }

  Result<void> sendPath(const std::string& path) override {
    // This check only saves a needless stat. The one under mu_ below decides, because another file
    // may claim cur_ while the stat runs.
    if (busy()) return fail("another transfer is already running");
    auto size = deps_.statAsUser(path);
    if (!size) return fail(size.error());
    auto file = newFile(path, lastElement(path), *size, false);
    {
      std::lock_guard lock(mu_);
      if (cur_) return fail("another transfer is already running");
      cur_ = file;
    }
    lines_.sending.line(fmt::format("filetransfer: sending {} ({} bytes) to the user", path, *size),
                        deps_.clock->now());
    start(file);
    return {};
  }

  void onReply(std::string_view text) override {
    auto m = json::decode<ReplyMsg>(text);
    if (!m) return;
    std::shared_ptr<OutgoingFile> file;
    {
      std::lock_guard lock(mu_);
      // A late reply to an earlier offer carries another id and is dropped, so it cannot touch the
      // current file.
      if (!cur_ || cur_->id != m->id) return;
      file = cur_;
    }
    if (m->t == "in-accept") {
      file->accepted.put(true);
    } else if (m->t == "in-decline") {
      file->accepted.put(false);
    } else if (m->t == "in-received") {
      file->received.put(true);
    } else if (m->t == "in-cancel") {
      file->cancel();  // after this no chunk of the file goes out
      // Ends the wait of a file that is still only offered. If it was accepted already, that first
      // answer stands and the cancelled flag stops the stream.
      file->accepted.put(false);
      file->received.wake();
      {
        std::lock_guard lock(mu_);
        if (cur_ == file) cur_.reset();
        // Without this entry the next scan would offer the cancelled outbox file again, as it is
        // still there and its size has settled.
        if (file->clearAfter) skipped_[file->path] = file->size;
      }
      lines_.cancelled.line(fmt::format("filetransfer: the user cancelled {}", quote(file->name)), deps_.clock->now());
      deps_.send.sendJSON(msg({{"t", "in-cancelled"}, {"id", file->id}}));
    }
  }

  void close() override {
    std::vector<std::shared_ptr<OutgoingFile>> live;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // start checks stopped_ and adds its pump under this same lock, so a pump is either in live
      // or never started.
      stopped_ = true;
      for (auto& p : pumps_) live.push_back(p.file);
    }
    // Raised before the slots are woken, so a pump that wakes without an answer sees the stop and
    // does not log the offer as unanswered.
    stop_.request_stop();
    for (auto& f : live) {
      f->accepted.wake();
      f->received.wake();
    }
  }

  bool busy() override {
    std::lock_guard lock(mu_);
    return cur_ != nullptr;
  }

 private:
  struct Pump {
    std::shared_ptr<OutgoingFile> file;
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;  // last: joined before the rest goes
  };

  void scan() {
    auto dir = deps_.outboxDir();
    if (!dir) return;
    std::vector<OutboxEntry> entries;
    auto looked = deps_.asUser([&]() -> Result<void> {
      if (auto made = deps_.fs->makeDirs(*dir); !made) return made;
      auto list = deps_.fs->list(*dir);
      if (!list) return fail(list.error());
      entries = std::move(*list);
      return {};
    });
    if (!looked) return;
    // Name order decides which settled file goes first, as one offer takes the only slot.
    std::ranges::sort(entries, {}, &OutboxEntry::name);
    const auto now = deps_.clock->now();

    for (const auto& e : entries) {
      if (e.dir) continue;
      // The last dot counts: video.mp4.part is passed over, a.part.zip is offered.
      if (const auto dot = e.name.rfind('.'); dot != std::string::npos) {
        const std::string_view ext = std::string_view(e.name).substr(dot);
        if (ext == ".part" || ext == ".tmp") continue;  // exactly: notes.PART is offered
      }
      const std::string key = joinPath(*dir, e.name);
      bool stable = false;
      {
        std::lock_guard lock(mu_);
        // A file cancelled at 500 bytes is passed over while it has 500. At 620 the entry goes and
        // the file must settle again before it is offered.
        if (auto s = skipped_.find(key); s != skipped_.end()) {
          if (s->second == e.size) continue;
          skipped_.erase(s);
        }
        // An empty file is not offered. Its wait starts at the scan that first sees bytes in it,
        // when the size differs from the 0 kept here.
        if (e.size == 0) {
          seen_[key] = 0;
          since_.erase(key);
          continue;
        }
        // The size must hold for stableFor, counted from the scan that first saw it: 100 bytes at
        // one scan and 150 at the next restarts the count at the second.
        if (auto s = seen_.find(key); s != seen_.end() && s->second == e.size) {
          auto t = since_.find(key);
          stable = t != since_.end() && now - t->second >= deps_.stableFor;
        } else {
          since_[key] = now;
        }
        seen_[key] = e.size;
      }
      // Called after mu_ is released, since offer locks it too.
      if (stable) offer(key, e.name, e.size);
    }
  }

  void offer(const std::string& path, const std::string& name, std::int64_t size) {
    auto file = newFile(path, name, size, true);
    {
      std::lock_guard lock(mu_);
      // The file keeps its seen_ and since_ entries, so a later scan can offer it once the slot is
      // free.
      if (cur_) return;
      cur_ = file;
    }
    start(file);
  }

  std::shared_ptr<OutgoingFile> newFile(const std::string& path, const std::string& name, std::int64_t size,
                                        bool clearAfter) {
    auto file = std::make_shared<OutgoingFile>();
    file->id = nextOfferId();
    file->path = path;
    file->name = name;
    file->size = size;
    file->clearAfter = clearAfter;
    return file;
  }

  // Hands the file to a pump of its own, which offers it. A stopped sender offers nothing more.
  void start(const std::shared_ptr<OutgoingFile>& file) {
    std::lock_guard lock(mu_);
    // Joining under mu_ cannot hang here: ended is set after pump has let go of mu_.
    std::erase_if(pumps_, [](const Pump& p) { return p.ended->load(); });  // joins finished ones
    if (stopped_) {
      if (cur_ == file) cur_.reset();
      return;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    pumps_.push_back(Pump{file, ended, std::jthread([this, file, ended] {
                            pump(file);
                            ended->store(true);
                          })});
  }

  void pump(const std::shared_ptr<OutgoingFile>& file) {
    deps_.send.sendJSON(msg({{"t", "in-offer"}, {"id", file->id}, {"name", file->name}, {"size", file->size}}));
    transfer(file);
    std::lock_guard lock(mu_);
    // A cancel may have freed the slot early and another file may hold it by now, so only this
    // file's own claim is dropped.
    if (cur_ == file) cur_.reset();
  }

  // The file's life in order: offered (waiting for the answer), streaming, done, and for an outbox
  // file awaiting receipt and removed. Returning at any step ends it there.
  void transfer(const std::shared_ptr<OutgoingFile>& file) {
    Clock& clock = *deps_.clock;
    const auto stop = stop_.get_token();

    // The result is not needed: the stop and the slot tell why the wait ended.
    clock.sleepFor(offerAnswerWait, file->accepted.token());
    if (stop.stop_requested()) return;
    auto answer = file->accepted.get();
    if (!answer) {
      lines_.unanswered.line(fmt::format("filetransfer: the portal never answered the offer of {}", quote(file->name)),
                             deps_.clock->now());
      return;
    }
    // False stands for a decline or a cancel.
    if (!*answer) return;

    std::unique_ptr<SourceFile> src;
    auto opened = deps_.asUser([&]() -> Result<void> {
      auto f = deps_.fs->open(file->path, file->clearAfter);
      if (!f) return fail(f.error());
      src = std::move(*f);
      return {};
    });
    if (!opened) {
      lines_.cannotRead.line(fmt::format("filetransfer: cannot read {}: {}", file->path, opened.error().message()),
                             deps_.clock->now());
      deps_.send.sendJSON(
          msg({{"t", "in-error"}, {"id", file->id}, {"message", "The office computer could not read the file."}}));
      return;
    }
    auto sent = stream(*file, *src);
    // A cancel can arrive after the last chunk; without this check in-done would still follow it.
    if (!sent || file->isCancelled()) return;

    deps_.send.sendJSON(msg({{"t", "in-done"}, {"id", file->id}, {"name", file->name}}));
    if (!file->clearAfter) {
      lines_.sent.line(fmt::format("filetransfer: sent {} to the user ({} bytes)", quote(file->name), *sent),
                       deps_.clock->now());
      return;
    }

    clock.sleepFor(receiptWait, file->received.token());
    if (stop.stop_requested() || file->isCancelled()) return;
    // The entries in seen_ and since_ stay, so a later scan offers the file again.
    if (!file->received.get()) {
      log::printf("filetransfer: {} was sent but never confirmed — leaving it in the outbox", quote(file->name));
      return;
    }
    auto removed = deps_.asUser([&] { return src->removeIfSame(); });
    src.reset();
    if (!removed)
      log::printf("filetransfer: sent {} but could not remove it: {}", quote(file->name), removed.error().message());
    else
      log::printf("filetransfer: sent {} to the user ({} bytes) and cleared it", quote(file->name), *sent);
    // With its history gone, a new file under the same path has to settle from the start.
    std::lock_guard lock(mu_);
    seen_.erase(file->path);
    since_.erase(file->path);
  }

  // The bytes sent, or nothing when the transfer ends without `in-done`.
  std::optional<std::int64_t> stream(OutgoingFile& file, SourceFile& src) {
    const auto stop = stop_.get_token();
    std::vector<char> buf(sendChunkBytes);
    std::int64_t sent = 0;
    // file.size is the size offered, so bytes appended since then are not sent.
    while (sent < file.size) {
      if (stop.stop_requested()) return std::nullopt;
      // Lets the send queue drain before more is read, so a fast disk cannot fill memory ahead of
      // a slow connection.
      while (deps_.send.buffered() > sendBrakeBytes) {
        if (!deps_.clock->sleepFor(sendBrakePoll, stop)) return std::nullopt;
      }
      // With chunks of 4 and a file of 10 bytes, full reads ask for 4, 4 and 2.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sendChunkBytes, file.size - sent));
      auto n = src.read(std::span<char>(buf.data(), want));
      if (!n) {
        // A half-sent file must not look complete to the viewer.
        lines_.cannotRead.line(fmt::format("filetransfer: cannot read {}: {}", file.path, n.error().message()),
                               deps_.clock->now());
        deps_.send.sendJSON(
            msg({{"t", "in-error"}, {"id", file.id}, {"message", "The office computer could not read the file."}}));
        return std::nullopt;
      }
      if (*n == 0) break;  // it shrank: what there is counts as sent
      {
        // The read stays outside this lock, so a slow disk does not hold up cancel(). A cancel
        // that lands during the read is caught here and the chunk is dropped.
        std::lock_guard lock(file.cmu);
        if (file.cancelled) return std::nullopt;
        if (auto s = deps_.send.sendBin(std::string_view(buf.data(), *n)); !s) {
          lines_.send.line(fmt::format("filetransfer: send {}: {}", quote(file.name), s.error().message()),
                           deps_.clock->now());
          return std::nullopt;
        }
      }
      sent += static_cast<std::int64_t>(*n);
    }
    return sent;
  }

  // The lines a viewer can repeat at will (a `get` and its cancel, over and over), each kind braked for
  // this session. Lines of outbox files come at the outbox's pace and need none.
  struct Lines {
    LogBrake cancelled, unanswered, cannotRead, send;
    LogBrake sending{workLinePeriod, workLineBurst}, sent{workLinePeriod, workLineBurst};
  };

  SenderDeps deps_;
  Lines lines_;
  std::stop_source stop_;  // raised once by close(); ends run, every pump's waits and every send loop

  std::mutex mu_;  // guards everything below; never held with a file's cmu
  // The file being offered, sent or awaiting receipt; null when the slot is free.
  std::shared_ptr<OutgoingFile> cur_;
  // Size of each outbox file at the last scan that recorded it, by full path.
  std::map<std::string, std::int64_t> seen_;
  // When a scan first saw the size now in seen_.
  std::map<std::string, Clock::time_point> since_;
  // Outbox files the viewer cancelled, with their size as offered.
  std::map<std::string, std::int64_t> skipped_;
  bool stopped_ = false;
  std::vector<Pump> pumps_;
};

}  // namespace

std::shared_ptr<FileSender> makeFileSender(SenderDeps deps) { return std::make_shared<Sender>(std::move(deps)); }

Result<std::string> outboxPath(SignedInUser& user) {
  auto dir = destination(user);
  if (!dir) return fail(dir.error());
  return joinPath(*dir, outboxFolderName);
}

// The sender keeps a reference to the user and plain pointers to the file system and clock, so all
// three must outlive it.
SenderFactory senderFactory() {
  return [](FilesSend send) -> std::shared_ptr<FileSender> {
    SignedInUser& user = signedInUser();
    SenderDeps deps;
    deps.send = std::move(send);
    deps.outboxDir = [&user] { return outboxPath(user); };
    deps.asUser = [&user](const std::function<Result<void>()>& work) { return user.asConsoleUser(work); };
    deps.statAsUser = [&user](const std::string& path) { return user.statAsUser(path); };
    deps.fs = &outboxFileSystem();
    deps.clock = &steadyClock();
    return makeFileSender(std::move(deps));
  };
}

}  // namespace qva::files
