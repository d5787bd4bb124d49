#include "files/fileschannel.h"

#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/logger.h"
#include "files/naming.h"
#include "files/paths.h"

namespace qva::files {
namespace {

// Every text message is first read into these four strings; a wrong JSON type anywhere makes it
// unreadable, and it then goes to the receiver and the sender as it is.
struct Request {
  std::string t, path, id, name;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("path", path);
    v("id", id);
    v("name", name);
  }
};

struct LsResult {
  std::string t = "ls-result";
  std::string path, up;
  std::vector<FsEntry> entries;
  bool cut = false;         // only on a listing cut to fit; viewers that do not know it ignore it
  std::int64_t total = 0;   // with cut: the entries before the cut
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("path", path);
    v("up", up);
    v("entries", entries);
    v("cut", cut, json::omitEmpty);
    v("total", total, json::omitEmpty);
  }
};

// Answers a failed or refused ls; path is the one asked for, so the viewer can match it to its
// request.
struct FsErrorAt {
  std::string t = "fs-error";
  std::string message, path;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("message", message);
    v("path", path);
  }
};

// Answers a failed or refused get, without a path.
struct FsError {
  std::string t = "fs-error";
  std::string message;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("message", message);
  }
};

struct MkdirOk {
  std::string t = "mkdir-ok";
  std::string id, path;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("id", id);
    v("path", path);
  }
};

struct MkdirError {
  std::string t = "mkdir-error";
  std::string id, message;
  template <class V>
  void fields(V& v) {
    v("t", t);
    v("id", id);
    v("message", message);
  }
};

// The listing as one message of at most `limit` bytes: entries are dropped from the end of the sorted
// list until it fits (each entry's own size and its comma are known, so one pass finds the cut), and a
// cut listing says so. The entries before the cut, or nothing when it was not cut.
std::optional<std::size_t> fitListing(LsResult& result, std::size_t limit) {
  if (json::encode(result).size() <= limit) return std::nullopt;
  const std::size_t before = result.entries.size();
  result.cut = true;
  result.total = static_cast<std::int64_t>(before);
  std::size_t size = json::encode(result).size();
  while (!result.entries.empty() && size > limit) {
    size -= json::encode(result.entries.back()).size() + (result.entries.size() > 1 ? 1 : 0);
    result.entries.pop_back();
  }
  while (!result.entries.empty() && json::encode(result).size() > limit) result.entries.pop_back();
  return before;
}

std::size_t defaultLimit() { return defaultMaxMessageBytes; }

}  // namespace

FilesChannel::FilesChannel(FilesSend send, FilesChannelDeps deps)
    : send_(std::move(send)),
      user_(deps.user ? *deps.user : signedInUser()),
      drives_(deps.drives ? std::move(deps.drives) : DriveLister(listDrives)),
      maxMessage_(deps.maxMessageBytes ? std::move(deps.maxMessageBytes) : std::function<std::size_t()>(defaultLimit)),
      clock_(deps.clock ? *deps.clock : steadyClock()) {
  receiver_ = deps.newReceiver(send_.sendJSON);
  sender_ = deps.newSender(send_);
}

// The session may have ended already, so ending twice must do no harm; the second time outbox_ is
// empty and nothing is joined.
FilesChannel::~FilesChannel() { onSessionEnd(); }

void FilesChannel::onOpen() {
  std::lock_guard lock(mu_);
  // A second open keeps the first thread. After onClose that thread is still joinable, so opening
  // again does not restart it.
  if (ended_ || outbox_.joinable()) return;
  outbox_ = std::jthread([sender = sender_](std::stop_token stop) { sender->run(std::move(stop)); });
}

void FilesChannel::onMessage(const net::ChannelMessage& message) {
  if (message.binary) {
    // The lambda borrows message, so it must have run by the time call returns.
    fileWork_.call([&] { receiver_->onBinary(message.data); });
    return;
  }
  if (auto req = json::decode<Request>(message.data)) {
    if (req->t == "ls") {
      // The task may run after message is gone, so it takes its own copy of the path.
      browse("ls", [this, path = req->path] { listRemote(path); },
             [this, path = req->path] { send_.sendJSON(json::toValue(FsErrorAt{.message = std::string(textBusy), .path = path})); });
      return;
    }
    if (req->t == "mkdir") {
      browse("mkdir", [this, r = *req] { makeFolder(r.id, r.path, r.name); },
             [this, id = req->id] { send_.sendJSON(json::toValue(MkdirError{.id = id, .message = std::string(textBusy)})); });
      return;
    }
    if (req->t == "get") {
      browse("get", [this, path = req->path] { getFile(path); },
             [this] { send_.sendJSON(json::toValue(FsError{.message = std::string(textBusy)})); });
      return;
    }
  }
  // Everything else goes to both transfer services, in order: each ignores what is not its own.
  fileWork_.call([&] {
    receiver_->onJSON(message.data);
    sender_->onReply(message.data);
  });
}

void FilesChannel::browse(std::string what, std::function<void()> task, std::function<void()> refuse) {
  if (browseTasks_.submit(std::move(task))) return;
  refusedLines_.line(fmt::format("filetransfer: too many browse commands at once; refused {}", what), clock_.now());
  refuse();
}

void FilesChannel::listRemote(const std::string& path) {
  auto listing = listDir(user_, path, drives_);
  if (!listing) {
    send_.sendJSON(json::toValue(FsErrorAt{.message = friendlyFSError(listing.error()), .path = path}));
    return;
  }
  LsResult result{.path = listing->path, .up = listing->up, .entries = std::move(listing->entries)};
  if (auto before = fitListing(result, maxMessage_()))
    cutLines_.line(fmt::format("filetransfer: listing of {} cut from {} to {} entries to fit one message", result.path,
                               *before, result.entries.size()),
                   clock_.now());
  send_.sendJSON(json::toValue(result));
}

void FilesChannel::makeFolder(const std::string& id, const std::string& dir, const std::string& name) {
  if (isBlank(dir)) {
    send_.sendJSON(json::toValue(MkdirError{.id = id, .message = std::string(textOpenFolderFirst)}));
    return;
  }
  Result<std::string> made = cleanPath(dir);
  if (made) made = makeUniqueDir(*made, name, [this](const std::string& p) { return user_.mkdirAsUser(p); });
  if (!made) {
    refusedMkdirLines_.line(fmt::format("filetransfer: cannot make a folder {} in {}: {}", quote(name), dir, made.error().message()),
                     clock_.now());
    send_.sendJSON(json::toValue(MkdirError{.id = id, .message = friendlyFSError(made.error())}));
    return;
  }
  madeLines_.line(fmt::format("filetransfer: made folder {}", *made), clock_.now());
  send_.sendJSON(json::toValue(MkdirOk{.id = id, .path = *made}));
}

void FilesChannel::getFile(const std::string& path) {
  // Busy first: while a file is current, whatever the path says, the answer is the same.
  if (sender_->busy()) {
    send_.sendJSON(json::toValue(FsError{.message = "another transfer is already running"}));
    return;
  }
  // Only local paths are read: a network path would sign the computer in to that server as the user.
  auto cleaned = cleanPath(path);
  Result<void> sent = cleaned ? sender_->sendPath(*cleaned) : Result<void>(fail(cleaned.error()));
  if (!sent) send_.sendJSON(json::toValue(FsError{.message = sent.error().message()}));
}

void FilesChannel::endTransfers() {
  receiver_->close();
  sender_->close();
}

void FilesChannel::onClose() {
  endTransfers();
  std::lock_guard lock(mu_);
  outbox_.request_stop();
}

void FilesChannel::onSessionEnd() {
  // From the close and the connection-state handlers at once, and again later: the first ends it all,
  // a second waits for that.
  std::lock_guard end(endMu_);
  endTransfers();
  std::jthread outbox;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    outbox = std::move(outbox_);
  }
  outbox.request_stop();
  if (outbox.joinable()) outbox.join();
  browseTasks_.stop();
  fileWork_.stop();
}

FilesSend bindChannel(std::shared_ptr<net::DataChannel> channel, std::function<std::size_t()> maxMessageBytes,
                      Clock* clock) {
  struct Brakes {
    LogBrake tooLarge, backedUp;
  };
  auto brakes = std::make_shared<Brakes>();
  if (!maxMessageBytes) maxMessageBytes = defaultLimit;
  Clock* time = clock ? clock : &steadyClock();
  FilesSend send;
  send.sendJSON = [channel, brakes, maxMessageBytes, time](const json::Value& value) {
    if (channel->readyState() != net::ChannelState::Open) return;
    if (channel->bufferedAmount() > filesReplyBacklog) {
      brakes->backedUp.line("filetransfer: the viewer is not reading the files channel; reply dropped", time->now());
      return;
    }
    std::string text = json::dump(value);
    if (text.size() > maxMessageBytes()) {
      brakes->tooLarge.line(fmt::format("filetransfer: a {}-byte message is too large to send; dropped", text.size()),
                            time->now());
      return;
    }
    (void)channel->sendText(text);
  };
  send.sendBin = [channel](std::string_view bytes) { return channel->sendBinary(bytes); };
  send.buffered = [channel]() -> std::uint64_t { return channel->bufferedAmount(); };
  return send;
}

FilesHandlerFactory filesHandlerFactory(FilesChannelDeps deps) {
  return [deps](std::shared_ptr<net::DataChannel> channel) -> std::unique_ptr<ChannelHandler> {
    FilesChannelDeps own = deps;
    // Unless told otherwise, as large as the viewer takes: what its description named (a browser names
    // 262,144 bytes), 65,535 when it named nothing. Asked at each message, since the answer can come
    // after the channel.
    if (!own.maxMessageBytes) own.maxMessageBytes = [channel] { return channel->maxMessageSize(); };
    auto send = bindChannel(channel, own.maxMessageBytes, own.clock);
    return std::make_unique<FilesChannel>(std::move(send), std::move(own));
  };
}

}  // namespace qva::files
