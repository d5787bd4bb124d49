/*
 * Wraps the C interface of the shim in the PeerConnection and DataChannel classes, which hold
 * little more than a handle and turn return codes into Result errors. Events travel the other way:
 * the shim calls the extern "C" functions with a handle, and these look up the matching handlers
 * in the process-wide Registry and run them. The registry, not the wrapper object, keeps the
 * handlers, so they stay until onReleased even when the wrapper is gone. Order matters on
 * creation: a channel's handlers must be registered before its events start.
 */
#include "net/webrtc.h"

#include <utility>

#include "net/neterrors.h"
#include "net/shimcall.h"
#include "net/webrtcregistry.h"

namespace qva::net {

std::string_view peerStateName(PeerState state) {
  switch (state) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  // The switch has no default, so this is reached only by a value outside the enumerators, such as
  // one made by a cast.
  return "unknown";
}

namespace detail {

void Registry::addPeer(std::int64_t pc, PeerHandlers handlers) {
  auto entry = std::make_shared<const PeerHandlers>(std::move(handlers));
  std::lock_guard lock(mu_);
  peers_[pc] = std::move(entry);
}

// Checks the owner and inserts under one hold of the lock. Were the lock dropped in between,
// release(owner) could run there and the new entry would stay behind, since release is what
// removes channels. A false result means that the handlers were dropped and will never be called.
bool Registry::addChannel(std::int64_t dc, std::int64_t owner, ChannelHandlers handlers) {
  auto entry = std::make_shared<const ChannelHandlers>(std::move(handlers));
  {
    std::lock_guard lock(mu_);
    if (peers_.contains(owner)) {
      channels_[dc] = {owner, std::move(entry)};
      return true;
    }
  }
  return false;  // `entry` goes here, outside the lock
}

// Returns a shared reference, not a pointer into the map: the caller runs the handlers after the
// lock is gone, and a release at that moment cannot destroy them under it. A handle that is not
// registered gives null.
std::shared_ptr<const PeerHandlers> Registry::peer(std::int64_t pc) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(pc);
  return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<const ChannelHandlers> Registry::channel(std::int64_t dc) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? nullptr : it->second.handlers;
}

// Removes the connection and all channels it owns, scanning the channels of every connection to
// find them. With peer 1 owning channels 2 and 3, and peer 4 owning channel 5, release(1) drops
// three entries and leaves 4 and 5. From then on addChannel refuses owner 1. A handle that is not
// registered changes nothing.
void Registry::release(std::int64_t pc) {
  // Declared before the locked block so that it outlives the lock: destroying handlers runs the
  // destructors of whatever they captured, and that code may come back to the registry. As
  // shared_ptr<const void> it holds both kinds of handlers, each still destroyed as its real type.
  std::vector<std::shared_ptr<const void>> dropped;
  {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(pc); it != peers_.end()) {
      dropped.push_back(std::move(it->second));
      peers_.erase(it);
    }
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (it->second.owner == pc) {
        dropped.push_back(std::move(it->second.handlers));
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `dropped` goes here, outside the lock.
}

// Adds connections and channels together: one connection with two channels counts as 3.
std::size_t Registry::sizeForTesting() {
  std::lock_guard lock(mu_);
  return peers_.size() + channels_.size();
}

// The instance is never deleted, so a callback that arrives while static objects are being
// destroyed at exit still finds a usable mutex and maps.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace detail

namespace {

using detail::registry;

PeerState toPeerState(int code) {
  switch (code) {
    case QVA_PC_CONNECTING:
      return PeerState::Connecting;
    case QVA_PC_CONNECTED:
      return PeerState::Connected;
    case QVA_PC_DISCONNECTED:
      return PeerState::Disconnected;
    case QVA_PC_FAILED:
      return PeerState::Failed;
    case QVA_PC_CLOSED:
      return PeerState::Closed;
    // Takes in the code for a new connection and also any code not listed above.
    default:
      return PeerState::New;
  }
}

ChannelState toChannelState(int code) {
  switch (code) {
    case QVA_DC_OPEN:
      return ChannelState::Open;
    case QVA_DC_CLOSING:
      return ChannelState::Closing;
    case QVA_DC_CLOSED:
      return ChannelState::Closed;
    default:
      return ChannelState::Connecting;
  }
}

// Keeps null and empty text apart: null means the field is absent, "" means it is present but
// empty. The copy lets the result outlive the shim's pointer.
std::optional<std::string> optionalText(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// One channel by its handle. Label and ordering are kept here and answered without a call to the
// shim; everything else asks the shim each time, so no state is cached that could go stale.
class ShimDataChannel final : public DataChannel {
 public:
  ShimDataChannel(qvaHandle handle, std::string label, bool ordered)
      : handle_(handle), label_(std::move(label)), ordered_(ordered) {}

  const std::string& label() const override { return label_; }
  bool ordered() const override { return ordered_; }

  Result<void> sendText(std::string_view text) override {
    char* error = nullptr;
    int code = qvaDcSendText(handle_, text.data(), text.size(), &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    return {};
  }

  Result<void> sendBinary(std::string_view bytes) override {
    char* error = nullptr;
    int code = qvaDcSendBinary(handle_, bytes.data(), bytes.size(), &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    return {};
  }

  Result<void> sendBinaryBatch(const MessageBatch& batch) override {
    // An empty batch succeeds without reaching the shim, even on a closed channel. A batch holding
    // one zero-length message is not empty: its lengths are {0}, and it is sent.
    if (batch.empty()) return {};
    char* error = nullptr;
    // The shim cuts the buffer up by the lengths alone, as the byte total is not passed. Messages
    // of 3 and 2 bytes go as 5 bytes with lengths {3, 2} and a count of 2, so the lengths must add
    // up to the buffer's size, which MessageBatch::add ensures.
    int code = qvaDcSendBinaryBatch(handle_, reinterpret_cast<const char*>(batch.bytes().data()),
                                    batch.lengths().data(), batch.lengths().size(), &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    return {};
  }

  std::size_t bufferedAmount() override { return qvaDcBufferedAmount(handle_); }
  std::size_t maxMessageSize() override { return qvaDcMaxMessageSize(handle_); }
  ChannelState readyState() override { return toChannelState(qvaDcReadyState(handle_)); }
  // Dropping the object does not close the channel: it lives as long as its connection.
  void close() override { qvaDcClose(handle_); }

 private:
  const qvaHandle handle_;
  const std::string label_;
  const bool ordered_;
};

extern "C" {

// The unnamed first argument is the context pointer given to qvaRtcSetCallbacks, which is null
// here; the handle alone leads to the handlers. They run without the registry's lock, so a handler
// may create channels.
void onCandidate(void*, qvaHandle pc, const qvaIceCandidate* c) {
  auto handlers = registry().peer(pc);
  if (!handlers || !handlers->onCandidate || !c) return;
  IceCandidate candidate{
      .candidate = c->candidate ? c->candidate : "",
      .sdpMid = optionalText(c->sdpMid),
      .sdpMLineIndex = std::nullopt,
      .usernameFragment = optionalText(c->usernameFragment),
  };
  // A negative index means that there is none, while 0 is a real index, the first section.
  // addIceCandidate writes -1 for the same purpose.
  if (c->sdpMLineIndex >= 0) candidate.sdpMLineIndex = static_cast<std::uint16_t>(c->sdpMLineIndex);
  handlers->onCandidate(candidate);
}

void onState(void*, qvaHandle pc, int state) {
  auto handlers = registry().peer(pc);
  if (handlers && handlers->onState) handlers->onState(toPeerState(state));
}

// The shim holds the channel's events until this returns: its handlers are registered first.
void onDataChannel(void*, qvaHandle pc, qvaHandle dc, const char* label, int ordered) {
  auto handlers = registry().peer(pc);
  // The connection has been released already: the channel gets no entry, and later events for it
  // find no handlers and are ignored.
  if (!handlers) return;
  ChannelHandlers channelHandlers;
  if (handlers->onDataChannel) {
    channelHandlers = handlers->onDataChannel(std::make_shared<ShimDataChannel>(dc, label ? label : "", ordered != 0));
  }
  registry().addChannel(dc, pc, std::move(channelHandlers));
}

// The only place that drops handlers. A channel that closes by itself keeps its entry until its
// connection is released.
void onReleased(void*, qvaHandle pc) { registry().release(pc); }

void onChannelOpen(void*, qvaHandle dc) {
  auto handlers = registry().channel(dc);
  if (handlers && handlers->onOpen) handlers->onOpen();
}

void onChannelClose(void*, qvaHandle dc) {
  auto handlers = registry().channel(dc);
  if (handlers && handlers->onClose) handlers->onClose();
}

void onChannelMessage(void*, qvaHandle dc, int binary, const char* data, size_t len) {
  auto handlers = registry().channel(dc);
  if (!handlers || !handlers->onMessage) return;
  // For a zero length the data pointer is not looked at, so it may be anything. Otherwise the view
  // borrows the shim's buffer, and a handler that wants the bytes later must copy them.
  ChannelMessage message{.binary = binary != 0, .data = len ? std::string_view(data, len) : std::string_view()};
  handlers->onMessage(message);
}

}  // extern "C"

// Registers the callbacks with the shim once; false when that failed.
bool callbacksRegistered() {
  // The initialiser runs once, and threads that arrive during it wait for its result. The result
  // is kept: after a failure each later create fails too, with no second attempt.
  static const bool registered = [] {
    qvaRtcCallbacks table{
        .onCandidate = onCandidate,
        .onState = onState,
        .onDataChannel = onDataChannel,
        .onReleased = onReleased,
        .onChannelOpen = onChannelOpen,
        .onChannelClose = onChannelClose,
        .onChannelMessage = onChannelMessage,
    };
    return qvaRtcSetCallbacks(&table, nullptr) == QVA_OK;
  }();
  return registered;
}

class ShimPeerConnection final : public PeerConnection {
 public:
  explicit ShimPeerConnection(qvaHandle handle) : handle_(handle) {}
  // Closing only starts the shutdown. The handlers stay registered until onReleased, so they may
  // still run after this object is gone and must not rely on it.
  ~ShimPeerConnection() override { close(); }
  // A copy would close the shared handle when destroyed, ending the connection for the other
  // object.
  ShimPeerConnection(const ShimPeerConnection&) = delete;
  ShimPeerConnection& operator=(const ShimPeerConnection&) = delete;

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label, ChannelHandlers handlers) override {
    qvaHandle dc = 0;
    char* error = nullptr;
    int code = qvaPcCreateDataChannel(handle_, label.c_str(), &dc, &error);
    if (code != QVA_OK) return fail(wrap(detail::shimError(code, error), "create data channel"));
    // The connection may have finished closing meanwhile: then its channel is gone too.
    if (!registry().addChannel(dc, handle_, std::move(handlers)))
      return fail(wrap(errClosed(), "create data channel"));
    // Must come after addChannel: an event delivered earlier would find no entry, and
    // onChannelOpen would drop it without a trace.
    qvaDcStartEvents(dc);
    return std::make_shared<ShimDataChannel>(dc, label, true);
  }

  Result<std::string> createOffer() override { return describe(qvaPcCreateOffer); }
  Result<std::string> createAnswer() override { return describe(qvaPcCreateAnswer); }

  Result<void> setLocalDescription(SdpType type, const std::string& sdp) override {
    return check(qvaPcSetLocalDescription, type, sdp);
  }

  Result<void> setRemoteDescription(SdpType type, const std::string& sdp) override {
    return check(qvaPcSetRemoteDescription, type, sdp);
  }

  Result<void> addIceCandidate(const IceCandidate& candidate) override {
    // The struct borrows the candidate's strings for the length of the call. An index of 0 is
    // passed as 0, a missing one as -1; a missing mid or user fragment goes as null, not as "".
    qvaIceCandidate c{
        .candidate = candidate.candidate.c_str(),
        .sdpMid = candidate.sdpMid ? candidate.sdpMid->c_str() : nullptr,
        .sdpMLineIndex = candidate.sdpMLineIndex ? static_cast<std::int32_t>(*candidate.sdpMLineIndex) : -1,
        .usernameFragment = candidate.usernameFragment ? candidate.usernameFragment->c_str() : nullptr,
    };
    char* error = nullptr;
    int code = qvaPcAddIceCandidate(handle_, &c, &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    return {};
  }

  PeerState connectionState() override { return toPeerState(qvaPcConnectionState(handle_)); }

  void close() override { qvaPcClose(handle_); }

 private:
  // Shared by createOffer and createAnswer, whose shim functions have the same signature. The text
  // belongs to the shim's allocator, so it is copied first and then given back through qvaFree,
  // not free or delete.
  Result<std::string> describe(int (*create)(qvaHandle, char**, char**)) {
    char* sdp = nullptr;
    char* error = nullptr;
    int code = create(handle_, &sdp, &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    std::string out = sdp ? sdp : "";
    qvaFree(sdp);
    return out;
  }

  Result<void> check(int (*set)(qvaHandle, int, const char*, char**), SdpType type, const std::string& sdp) {
    char* error = nullptr;
    int code = set(handle_, type == SdpType::Offer ? QVA_SDP_OFFER : QVA_SDP_ANSWER, sdp.c_str(), &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    return {};
  }

  const qvaHandle handle_;
};

class ShimPeerConnectionFactory final : public PeerConnectionFactory {
 public:
  Result<std::shared_ptr<PeerConnection>> create(const std::vector<IceServer>& iceServers,
                                                 PeerHandlers handlers) override {
    if (!callbacksRegistered()) return fail("webrtc: the shim's callbacks are taken by someone else");
    std::vector<std::vector<const char*>> urls;
    std::vector<qvaIceServer> servers;
    urls.reserve(iceServers.size());
    servers.reserve(iceServers.size());
    for (const auto& server : iceServers) {
      // The pointer to this list is taken only once it is full, because push_back may move its
      // storage. The lists live in urls, and the strings in iceServers, so both are still there
      // when qvaPcCreate reads them.
      auto& list = urls.emplace_back();
      for (const auto& url : server.urls) list.push_back(url.c_str());
      servers.push_back({.urls = list.data(),
                         .urlCount = list.size(),
                         .username = server.username.c_str(),
                         .credential = server.credential.c_str()});
    }
    qvaHandle pc = 0;
    char* error = nullptr;
    // Read before the handlers are moved into the registry, after which onDataChannel can no
    // longer be relied on. It tells the shim whether to take channels that the other side opens.
    const int acceptRemoteChannels = handlers.onDataChannel ? 1 : 0;
    int code = qvaPcCreate(servers.data(), servers.size(), acceptRemoteChannels, &pc, &error);
    if (code != QVA_OK) return fail(detail::shimError(code, error));
    // In place before the first event: the shim reports nothing before a local description is set.
    registry().addPeer(pc, std::move(handlers));
    return std::make_shared<ShimPeerConnection>(pc);
  }
};

}  // namespace

PeerConnectionFactory& shimPeerConnectionFactory() {
  static ShimPeerConnectionFactory factory;
  return factory;
}

}  // namespace qva::net
