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

// A consent state for the viewer, the payload of a signal message.
struct ConsentState {
  std::string Kind = "consent";
  std::string State;
  template <class V>
  void fields(V& v) {
    v("kind", Kind);
    v("state", State);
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
  if (!deps.askConsent)
    deps.askConsent = [](const std::string& prompt, std::stop_token withdraw) {
      return askConsentOnScreen(prompt, std::move(withdraw));
    };
  if (!deps.wallNow) deps.wallNow = [] { return std::chrono::system_clock::now(); };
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

bool TaskSet::start(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Joined outside the lock, when `finished` goes; they have returned or are about to.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (*it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([fn = std::move(fn), done] {
                      fn();
                      *done = true;
                    })});
  return true;
}

void TaskSet::stopAndJoin() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  for (auto& task : all) {
    if (task.thread.get_id() == std::this_thread::get_id()) {
      // Cannot join itself: handed back, to be joined by a later call or the destructor.
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      continue;
    }
    if (task.thread.joinable()) task.thread.join();
  }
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
  // A question still open for this peer belongs to its earlier join: withdrawn, or its answer would
  // admit the peer on the strength of a join that is no longer current, and a second question would
  // find the first one's entry in its place.
  std::shared_ptr<Question> earlier;
  {
    std::lock_guard lock(mu_);
    if (auto it = asking_.find(peerId); it != asking_.end()) {
      earlier = std::move(it->second);
      asking_.erase(it);
      earlier->superseded = true;
      earlier->withdraw.request_stop();
    }
  }
  if (earlier) log::printf("host: client {} joined again; the open question is withdrawn", peerId);

  if (needsConsent(cfg_, join)) {
    const auto now = wallNow();
    const ConsentGrant grant = readGrant(deps_.grantFile);
    // A grant that reaches too far ahead is trusted only to now + consentGrace, and written back
    // so, or the bound would move on with every read.
    if (grant.beyondGrace(now)) (void)writeGrant(deps_.grantFile, grant.viewer, grant.trustedUntil(now));
    if (!grant.covers(join.viewer, now)) {
      auto question = std::make_shared<Question>();
      bool full = false;
      {
        std::lock_guard lock(mu_);
        // stop() withdraws what is recorded; after it nothing more is asked.
        if (stopped()) return;
        // Each question is a box on the screen and a task here: no more of them than of sessions.
        if (asking_.size() >= maxSessions) {
          full = true;
        } else {
          asking_[peerId] = question;
        }
      }
      if (full) {
        log::printf("host: {} permission questions already open; {} not asked", maxSessions, peerId);
        return;
      }
      if (!tasks_.start([this, peerId, join, question] { askFirst(peerId, join, question); })) {
        std::lock_guard lock(mu_);
        if (auto it = asking_.find(peerId); it != asking_.end() && it->second == question) asking_.erase(it);
      }
      return;
    }
    log::printf("host: {} was allowed in a moment ago; not asking again", nameOr(join.who));
  }
  startSession(peerId, join.viewer);
}

void Host::askFirst(const std::string& peerId, const JoinInfo& join, std::shared_ptr<Question> question) {
  sendConsent(peerId, "asking");
  const std::string name = nameOr(join.who);
  log::printf("host: asking permission for {} ({})", name, peerId);
  // Blocks until an answer, the time-out or the withdrawal; the host lock is not held.
  const ConsentAnswer answer = deps_.askConsent(consentPrompt(join.who), question->withdraw.get_token());

  bool open = false;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = asking_.find(peerId); it != asking_.end() && it->second == question) {
      asking_.erase(it);
      open = true;
      // Marked in the same step, so that a leave from now on finds the peer and cancels its session.
      if (answer == ConsentAnswer::allowed) mark = markPendingLocked(peerId);
    }
  }
  if (!open) {
    if (!question->superseded) log::printf("host: {} left before anybody answered", name);
    return;
  }
  switch (answer) {
    case ConsentAnswer::allowed:
      log::printf("host: permission GIVEN for {}", name);
      (void)writeGrant(deps_.grantFile, join.viewer,
                       wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(consentGrace));
      admit(peerId, join.viewer, mark);
      break;
    case ConsentAnswer::timedOut:
      log::printf("host: permission request for {} timed out; refused", name);
      sendConsent(peerId, "timeout");
      break;
    default:
      log::printf("host: permission REFUSED for {}", name);
      sendConsent(peerId, "denied");
      break;
  }
}

void Host::sendConsent(const std::string& peerId, const char* state) {
  (void)write(json::toValue(SignalMessage{.Payload = json::toValue(ConsentState{.State = state}), .To = peerId}));
}

void Host::keepGrant(const std::string& viewer) {
  while (deps_.clock->sleepFor(consentRefresh, stop_.get_token())) {
    {
      std::lock_guard lock(mu_);
      // Ends in the same step as it stops being the viewer's keeper, so that a later admission of
      // the viewer starts a new one rather than relying on this one.
      if (stopped() || !hasViewerLocked(viewer)) {
        keepers_.erase(viewer);
        return;
      }
    }
    (void)writeGrant(deps_.grantFile, viewer,
                     wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(consentGrace));
  }
  std::lock_guard lock(mu_);
  keepers_.erase(viewer);
}

bool Host::hasViewer(const std::string& viewer) const {
  std::lock_guard lock(mu_);
  return hasViewerLocked(viewer);
}

bool Host::hasViewerLocked(const std::string& viewer) const {
  return std::ranges::any_of(viewerOf_, [&](const auto& entry) { return entry.second == viewer; });
}

std::uint64_t Host::markPendingLocked(const std::string& peerId) {
  const std::uint64_t mark = ++marks_;
  pending_[peerId] = mark;
  return mark;
}

bool Host::hasRoomLocked(const std::string& peerId) const {
  return sessions_.size() < maxSessions || sessions_.contains(peerId);
}

void Host::logNoRoom(const std::string& peerId) {
  log::printf("host: {} viewers already connected; {} not admitted", maxSessions, peerId);
}

void Host::startSession(const std::string& peerId, const std::string& viewer) {
  std::uint64_t mark;
  {
    std::lock_guard lock(mu_);
    mark = markPendingLocked(peerId);
  }
  admit(peerId, viewer, mark);
}

void Host::admit(const std::string& peerId, const std::string& viewer, std::uint64_t mark) {
  // Every way out that does not register leaves the peer unmarked, unless a later admission has
  // marked it since.
  struct Unmark {
    Host& host;
    const std::string& peerId;
    std::uint64_t mark;
    ~Unmark() {
      std::lock_guard lock(host.mu_);
      if (auto it = host.pending_.find(peerId); it != host.pending_.end() && it->second == mark)
        host.pending_.erase(it);
    }
  } unmark{*this, peerId, mark};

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
  bool registered = false, full = false, keeper = false;
  {
    std::lock_guard lock(mu_);
    // After stop() the registry stays empty, or this session would never be closed. A peer that
    // left (or joined again) while its session was being made is no longer marked with this
    // admission: registered, the session would outlive its peer and keep its grant alive.
    auto marked = pending_.find(peerId);
    const bool current = marked != pending_.end() && marked->second == mark;
    full = !hasRoomLocked(peerId);
    if (!stopped() && current && !full) {
      pending_.erase(marked);
      replaced = std::exchange(sessions_[peerId], session);
      sessionCount_ = sessions_.size();
      registered = true;
      viewerOf_.erase(peerId);
      if (!viewer.empty() && cfg_.AskPermission) {
        // One keeper per viewer identity: a viewer who comes and goes while its keeper sleeps
        // keeps that one.
        keeper = keepers_.insert(viewer).second;
        viewerOf_[peerId] = viewer;
      }
    }
  }
  // A second join for the same peer id replaces the session; the old one would otherwise keep
  // its peer connection and tasks with nothing left to close them.
  if (replaced) replaced->close();
  if (!registered) {
    if (full && !stopped()) logNoRoom(peerId);
    session->close();
    return;
  }
  if (keeper && !tasks_.start([this, viewer] { keepGrant(viewer); })) {
    std::lock_guard lock(mu_);
    keepers_.erase(viewer);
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
    // A session being made for the peer is closed instead of registered.
    pending_.erase(peerId);
    if (auto it = asking_.find(peerId); it != asking_.end()) {
      it->second->withdraw.request_stop();
      asking_.erase(it);
    }
    if (auto it = viewerOf_.find(peerId); it != viewerOf_.end()) {
      const std::string viewer = std::move(it->second);
      viewerOf_.erase(it);
      // The viewer may come back within consentGrace of leaving without being asked.
      if (readGrant(deps_.grantFile).viewer == viewer)
        (void)writeGrant(deps_.grantFile, viewer,
                         wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(consentGrace));
    }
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
    for (auto& [peerId, question] : asking_) question->withdraw.request_stop();
    asking_.clear();
    pending_.clear();
    viewerOf_.clear();
    if (conn_) conn_->close();
  }
  // Outside the host lock: the tasks take it on their way out.
  tasks_.stopAndJoin();
  // `closed` goes out of scope here: sessions are destroyed outside the host lock.
}

bool Host::viewing() const { return sessionCount_ > 0; }

bool Host::connected() const { return connected_; }

}  // namespace qva
