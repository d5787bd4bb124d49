#include "signaling/host.h"

#include <utility>

#include "base/logger.h"
#include "net/http.h"

namespace qva {
namespace {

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

Host::Host(Config config, HostDeps deps)
    : deps_(withDefaults(config, std::move(deps))),
      link_({.ticket = deps_.ticket,
             .dial = deps_.dial,
             .clock = deps_.clock,
             .onMessage = [this](std::string_view text) { handleMessage(text); }}),
      admission_(config, {.askConsent = deps_.askConsent,
                          .grantFile = deps_.grantFile,
                          .wallNow = deps_.wallNow,
                          .clock = deps_.clock,
                          .send =
                              [this](const std::string& peerId, json::Value payload) {
                                (void)link_.write(signalMessage(peerId, std::move(payload)));
                              },
                          .onQuestionTaskForTesting = deps_.onQuestionTaskForTesting}) {}

Host::~Host() { stop(); }

std::shared_ptr<Host> newHost(const Config& config, HostDeps deps) {
  return std::make_shared<Host>(config, std::move(deps));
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
  // Marked before the desk decides, so that a leave or a later join from now on takes the mark away
  // and a decision for this join can no longer register a session.
  const std::uint64_t mark = markPending(peerId);
  admission_.join(peerId, join, [this, peerId, viewer = join.viewer, mark](Admission::Decision decision) {
    if (decision == Admission::Decision::admit) {
      admit(peerId, viewer, mark);
    } else {
      unmark(peerId, mark);
    }
  });
}

std::uint64_t Host::markPending(const std::string& peerId) {
  std::lock_guard lock(mu_);
  const std::uint64_t mark = ++marks_;
  // After stop() nothing is marked: the marks would never be taken away.
  if (!stopped()) pending_[peerId] = mark;
  return mark;
}

void Host::unmark(const std::string& peerId, std::uint64_t mark) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(peerId); it != pending_.end() && it->second == mark) pending_.erase(it);
}

bool Host::hasRoomLocked(const std::string& peerId) const {
  return sessions_.size() < maxSessions || sessions_.contains(peerId);
}

void Host::logNoRoom(const std::string& peerId) {
  log::printf("host: {} viewers already connected; {} not admitted", maxSessions, peerId);
}

void Host::startSession(const std::string& peerId, const std::string& viewer) {
  admit(peerId, viewer, markPending(peerId));
}

void Host::admit(const std::string& peerId, const std::string& viewer, std::uint64_t mark) {
  // Every way out that does not register leaves the peer unmarked, unless a later admission has
  // marked it since.
  struct Unmark {
    Host& host;
    const std::string& peerId;
    std::uint64_t mark;
    ~Unmark() { host.unmark(peerId, mark); }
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
  auto created = deps_.newSession(link_.freshIce(), sendTo(peerId));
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
    // After stop() the registry stays empty, or this session would never be closed. A peer that
    // left (or joined again) since this admission began is no longer marked with it: registered,
    // the session would outlive its peer and keep its grant alive.
    auto marked = pending_.find(peerId);
    const bool current = marked != pending_.end() && marked->second == mark;
    full = !hasRoomLocked(peerId);
    if (!stopped() && current && !full) {
      pending_.erase(marked);
      replaced = std::exchange(sessions_[peerId], session);
      sessionCount_ = sessions_.size();
      registered = true;
      // In the same step, so that the peer's leave, which comes after, also forgets its viewer.
      admission_.admitted(peerId, viewer);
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
  if (auto started = session->start(); !started)
    log::printf("host: session start: {}", started.error().message());
}

SessionSend Host::sendTo(const std::string& peerId) {
  return [weak = weak_from_this(), peerId](json::Value payload) {
    if (auto host = weak.lock()) (void)host->link_.write(signalMessage(peerId, std::move(payload)));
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
  }
  // After the registry: a session registered before the leave has had its viewer recorded.
  admission_.left(peerId);
  if (session) session->close();
  log::printf("host: client {} left", peerId);
}

void Host::stop() {
  // Before the host lock is taken: see admit.
  stopped_ = true;
  link_.stop();
  std::map<std::string, std::shared_ptr<HostSession>> closed;
  {
    std::lock_guard lock(mu_);
    for (auto& [peerId, session] : sessions_) session->close();
    closed.swap(sessions_);
    sessionCount_ = 0;
    pending_.clear();
  }
  // Outside the host lock: the desk's tasks take it on their way out.
  admission_.stop();
  // `closed` goes out of scope here: sessions are destroyed outside the host lock.
}

}  // namespace qva
