#include "signaling/host.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "net/http.h"

namespace qva {
namespace {

// Outgoing messages. Keys are declared in byte order, which is how the gateway expects them.
struct HelloMessage {
  std::string Ticket;
  std::string Type = "hello";
  template <class V>
  void fields(V& v) {
    v("ticket", Ticket);
    v("type", Type);
  }
};

struct SignalMessage {
  json::Value Payload;
  std::string To;
  std::string Type = "signal";
  template <class V>
  void fields(V& v) {
    v("payload", Payload);
    v("to", To);
    v("type", Type);
  }
};

const Error& errStopped() {
  static const Error err("stopped");
  return err;
}

HostDeps withDefaults(const Config& config, HostDeps deps) {
  if (!deps.ticket) deps.ticket = [config] { return getTicket(config, net::shimHttpClient()); };
  if (!deps.dial) deps.dial = [config] { return dialSignal(config, net::shimWebSocketDialer()); };
  if (!deps.clock) deps.clock = &steadyClock();
  return deps;
}

}  // namespace

const Error& errNotConnected() {
  static const Error err("not connected");
  return err;
}

BackoffStep nextBackoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds lived) {
  const std::chrono::nanoseconds wait = (lived >= backoffSettled || delay < backoffMin) ? backoffMin : delay;
  return {wait, std::min<std::chrono::nanoseconds>(2 * wait, backoffMax)};
}

bool needsConsent(const Config& config, const JoinInfo& join) {
  return config.AskPermission && join.staff.value_or(true);
}

Host::Host(Config config, HostDeps deps) : cfg_(std::move(config)), deps_(withDefaults(cfg_, std::move(deps))) {}

Host::~Host() { stop(); }

std::shared_ptr<Host> newHost(const Config& config, HostDeps deps) {
  return std::make_shared<Host>(config, std::move(deps));
}

void Host::run() {
  std::chrono::nanoseconds delay = backoffMin;
  while (!stopped()) {
    const auto started = deps_.clock->now();
    const Error err = connectOnce();
    // A connection ended by stop() is not retried, so no retry is announced.
    if (stopped()) return;
    const BackoffStep step = nextBackoff(delay, deps_.clock->now() - started);
    delay = step.next;
    log::printf("host: {}; retry in {}s", err.message(),
                std::chrono::duration_cast<std::chrono::seconds>(step.wait).count());
    if (!deps_.clock->sleepFor(step.wait, stop_.get_token())) return;
  }
}

Error Host::connectOnce() {
  auto ticket = deps_.ticket();
  if (!ticket) return ticket.error();
  // The dial cannot be interrupted; at least do not start one after stop.
  if (stopped()) return errStopped();
  auto dialed = deps_.dial();
  if (!dialed) return dialed.error();
  std::shared_ptr<net::WebSocketConnection> conn = std::move(*dialed);
  bool held = false;
  {
    std::lock_guard lock(mu_);
    // stop() sets the flag before it takes the lock: either it sees this connection and closes
    // it, or this sees the flag. Without the check a stop during the dial would leave a
    // connection that nothing ever closes.
    if (!stopped()) {
      setConnection(conn);
      ice_ = ticket->ice;
      held = true;
    }
  }
  if (!held) {
    conn->close();
    return errStopped();
  }

  struct Exit {
    Host& host;
    const std::shared_ptr<net::WebSocketConnection>& conn;
    ~Exit() {
      {
        std::lock_guard lock(host.mu_);
        if (host.conn_ == conn) host.setConnection(nullptr);
      }
      conn->close();
    }
  } exit{*this, conn};

  if (auto sent = write(json::toValue(HelloMessage{.Ticket = ticket->Ticket})); !sent) return sent.error();
  log::line("host: signaling connected");

  // Each message is handled to the end before the next is read.
  for (;;) {
    auto text = conn->readText(maxSignalingMessage);
    if (!text) return text.error();
    handleMessage(*text);
  }
}

void Host::setConnection(std::shared_ptr<net::WebSocketConnection> conn) {
  connected_ = conn != nullptr;
  std::lock_guard lock(closeMu_);
  closeConn_ = conn;
  conn_ = std::move(conn);
}

Result<void> Host::write(const json::Value& message) {
  std::string text = json::dump(message);
  text += '\n';
  // Held for the whole frame: frames never interleave, and the connection has a single writer.
  std::lock_guard lock(mu_);
  if (!conn_) return fail(errNotConnected());
  return conn_->writeText(text);
}

void Host::handleMessage(std::string_view text) {
  auto message = parseGatewayMessage(text);
  if (!message) return;
  switch (message->type) {
    case GatewayMessageType::ready:
      log::line("host: ready");
      break;
    case GatewayMessageType::signal:
      routeSignal(message->from, message->payload);
      break;
    case GatewayMessageType::clientJoined:
      handleJoin(message->peerId, message->join);
      break;
    case GatewayMessageType::clientLeft:
      handleLeft(message->peerId);
      break;
  }
}

void Host::routeSignal(const std::string& from, const json::Value& payload) {
  std::shared_ptr<HostSession> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(from); it != sessions_.end()) session = it->second;
  }
  // Outside the lock; the reference keeps the session alive even if stop() drops it meanwhile.
  if (session) session->handleSignal(payload);
}

void Host::handleJoin(const std::string& peerId, const JoinInfo& join) {
  log::printf("host: client {} joined", peerId);
  // Admission. The permission question belongs here: a viewer that needs it is asked on a task
  // of its own, and admitted from there on OK. Until that exists such a viewer is refused
  // rather than let in unasked.
  if (needsConsent(cfg_, join)) {
    log::printf("host: cannot ask permission for {} in this build; not admitted", peerId);
    return;
  }
  startSession(peerId, join.viewer);
}

bool Host::hasRoomLocked(const std::string& peerId) const {
  return sessions_.size() < maxSessions || sessions_.contains(peerId);
}

void Host::logNoRoom(const std::string& peerId) {
  log::printf("host: {} viewers already connected; {} not admitted", maxSessions, peerId);
}

void Host::startSession(const std::string& peerId, const std::string& viewer) {
  {
    // Checked before anything is fetched or made for the peer, and again when it is registered.
    std::lock_guard lock(mu_);
    if (!hasRoomLocked(peerId)) {
      logNoRoom(peerId);
      return;
    }
  }
  if (!deps_.newSession) {
    log::printf("host: session create: no session support in this build");
    return;
  }
  auto created = deps_.newSession(sessionICE(), sendTo(peerId));
  if (!created) {
    log::printf("host: session create: {}", created.error().message());
    return;
  }
  std::shared_ptr<HostSession> session = std::move(*created);
  if (!session) {
    log::printf("host: session create: no session");
    return;
  }

  std::shared_ptr<HostSession> replaced;
  bool registered = false, full = false;
  {
    std::lock_guard lock(mu_);
    // After stop() the registry stays empty, or this session would never be closed.
    full = !hasRoomLocked(peerId);
    if (!stopped() && !full) {
      replaced = std::exchange(sessions_[peerId], session);
      sessionCount_ = sessions_.size();
      registered = true;
    }
    // The grant keeper for `viewer` is decided and recorded here once the permission question
    // exists.
    (void)viewer;
  }
  // A second join for the same peer id replaces the session; the old one would otherwise keep
  // its peer connection and tasks with nothing left to close them.
  if (replaced) replaced->close();
  if (!registered) {
    if (full && !stopped()) logNoRoom(peerId);
    session->close();
    return;
  }
  if (auto started = session->start(); !started)
    log::printf("host: session start: {}", started.error().message());
}

std::vector<IceServer> Host::sessionICE() {
  auto fresh = deps_.ticket();
  if (fresh) {
    std::lock_guard lock(mu_);
    ice_ = fresh->ice;
    return ice_;
  }
  log::printf("host: new relay credentials: {}; using the ones from connecting", fresh.error().message());
  std::lock_guard lock(mu_);
  return ice_;
}

SessionSend Host::sendTo(const std::string& peerId) {
  return [weak = weak_from_this(), peerId](json::Value payload) {
    if (auto host = weak.lock())
      (void)host->write(json::toValue(SignalMessage{.Payload = std::move(payload), .To = peerId}));
  };
}

void Host::handleLeft(const std::string& peerId) {
  std::shared_ptr<HostSession> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(peerId); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
      sessionCount_ = sessions_.size();
    }
    // The peer's open permission question is withdrawn, and its viewer's grant refreshed, here
    // once those exist.
  }
  if (session) session->close();
  log::printf("host: client {} left", peerId);
}

void Host::stop() {
  // Before the host lock is taken: see connectOnce. Ends a back-off wait at once.
  stop_.request_stop();
  // A write blocked on the network holds the host lock; closing the connection first ends it.
  std::shared_ptr<net::WebSocketConnection> current;
  {
    std::lock_guard lock(closeMu_);
    current = closeConn_;
  }
  if (current) current->close();

  std::map<std::string, std::shared_ptr<HostSession>> closed;
  {
    std::lock_guard lock(mu_);
    for (auto& [peerId, session] : sessions_) session->close();
    closed.swap(sessions_);
    sessionCount_ = 0;
    // Open permission questions are withdrawn here once they exist.
    if (conn_) conn_->close();
  }
  // `closed` goes out of scope here: sessions are destroyed outside the host lock.
}

bool Host::viewing() const { return sessionCount_ > 0; }

bool Host::connected() const { return connected_; }

}  // namespace qva
