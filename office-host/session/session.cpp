#include "session/session.h"


#include "base/format.h"
#include "base/clock.h"
#include "base/logger.h"
#include "desktop/inputdesktop.h"
#include "session/messages.h"

namespace qva {

// Defined only here, so that other code cannot name a complete Private and must go through
// create(), while std::make_shared can still reach the constructor.
struct Session::Private {};

namespace {

// A handler that runs only while the session still exists.
template <class F>
auto whileAlive(std::weak_ptr<Session> weak, F f) {
  return [weak = std::move(weak), f = std::move(f)](auto&&... args) {
    // The locked pointer keeps the session alive until the handler returns, even if its last owner
    // lets go meanwhile. That can make the callback's thread the one that runs the destructor.
    if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
  };
}

void logConnectionState(net::PeerState state) { log::printf("session: connection {}", net::peerStateName(state)); }

// The row of a channel in the session's table; a label that is not in channelLabels does not compile.
consteval std::size_t rowOf(std::string_view label) {
  for (std::size_t i = 0; i < channelLabels.size(); ++i)
    if (channelLabels[i] == label) return i;
  throw "not a channel of the session";
}

}  // namespace

SessionDeps withSystemDefaults(SessionDeps deps) {
  if (!deps.peers) deps.peers = &net::shimPeerConnectionFactory();
  if (!deps.displays) deps.displays = systemDisplays();
  if (!deps.input) deps.input = input::systemInputSink();
  if (!deps.newCapturer) deps.newCapturer = [] { return newScreenCapturer(); };
  if (!deps.feeds) deps.feeds = std::make_shared<DisplayFeeds>(deps.displays, deps.newCapturer);
  if (!deps.clock) deps.clock = &steadyClock();
  if (!deps.describeDesktop) deps.describeDesktop = [] { return describeInputDesktop(); };
  return deps;
}

Session::Session(const Private&, SessionSend send, SessionDeps deps)
    : send_(std::move(send)), deps_(withSystemDefaults(std::move(deps))) {}

Session::~Session() {
  connectWatch_.request_stop();
  endWork();
  closePeer();
  // The members' own destructors join the connect deadline's task and the capture task.
}

Result<std::shared_ptr<Session>> Session::create(const std::vector<IceServer>& iceServers, SessionSend send,
                                                 SessionDeps deps) {
  // The session must belong to a shared_ptr before open() runs, because weak_from_this() would
  // otherwise give an empty pointer and every callback would be dropped.
  auto session = std::make_shared<Session>(Private{}, std::move(send), std::move(deps));
  if (auto opened = session->open(iceServers); !opened) return fail(std::move(opened.error()));
  return session;
}

Result<void> Session::open(const std::vector<IceServer>& iceServers) {
  std::weak_ptr<Session> weak = weak_from_this();
  net::PeerHandlers peerHandlers{
      .onCandidate = whileAlive(weak, [](Session& s, const net::IceCandidate& c) { s.onCandidate(c); }),
      // The host lets go of a session as it closes it; the "closed" that follows is still logged.
      .onState =
          [weak](net::PeerState state) {
            if (auto self = weak.lock())
              self->onConnectionState(state);
            else
              logConnectionState(state);
          },
      .onDataChannel = {},
  };
  auto pc = deps_.peers->create(iceServers, std::move(peerHandlers));
  if (!pc) return fail(std::move(pc.error()));
  pc_ = std::move(*pc);

  // A half-made session keeps nothing open.
  auto abandon = [&](Error err) -> Result<void> {
    pc_->close();
    pc_.reset();
    return fail(std::move(err));
  };

  // Every callback of a channel goes to the handler in its row, while the session exists.
  for (std::size_t i = 0; i < channelLabels.size(); ++i) {
    auto handler = [weak, i](auto call) {
      return whileAlive(weak, [i, call](Session& s, auto&&... args) {
        if (ChannelHandler* h = s.channels_[i].handler.get()) call(*h, std::forward<decltype(args)>(args)...);
      });
    };
    net::ChannelHandlers forward{
        .onOpen = handler([](ChannelHandler& h) { h.onOpen(); }),
        .onClose = handler([](ChannelHandler& h) { h.onClose(); }),
        .onMessage = handler([](ChannelHandler& h, const net::ChannelMessage& m) { h.onMessage(m); }),
    };
    const std::string label(channelLabels[i]);
    auto created = pc_->createDataChannel(label, std::move(forward));
    if (!created) return abandon(wrap(std::move(created.error()), fmt::format("create channel {}", label)));
    channels_[i].channel = std::move(*created);
  }
  makeHandlers();
  return {};
}

void Session::makeHandlers() {
  Channel& input = channels_[rowOf(channelInput)];
  Channel& control = channels_[rowOf(channelControl)];
  Channel& screen = channels_[rowOf(channelScreen)];
  Channel& files = channels_[rowOf(channelFiles)];

  auto stream = std::make_unique<ScreenStream>(screen.channel,
                                               ScreenStreamDeps{.displays = deps_.displays,
                                                                .feeds = deps_.feeds,
                                                                .clock = deps_.clock,
                                                                .describeDesktop = deps_.describeDesktop});
  screen_ = stream.get();
  // No clipboard sharing at all on the logon desktop, in either direction.
  if (deps_.newClipboard && !deps_.preLogon) clipboard_ = deps_.newClipboard(control.channel);
  auto controlHandler = std::make_unique<ControlChannel>(control.channel, *stream, *deps_.displays, *deps_.clock,
                                                         deps_.newSas, clipboard_.get());
  control_ = controlHandler.get();
  input.handler = std::make_unique<InputChannel>(
      deps_.input, *deps_.displays, [stream = screen_] { return stream->display(); }, clipboard_.get());
  control.handler = std::move(controlHandler);
  screen.handler = std::move(stream);
  if (deps_.newFilesHandler) files.handler = deps_.newFilesHandler(files.channel);
}

Result<void> Session::start() {
  auto offer = pc_->createOffer();
  if (!offer) return fail(wrap(std::move(offer.error()), "create offer"));
  if (auto set = pc_->setLocalDescription(net::SdpType::Offer, *offer); !set)
    return fail(wrap(std::move(set.error()), "set offer"));
  send_(session::offerPayload(*offer));
  // Gathering began with the local description: candidates found meanwhile go out after the offer,
  // since a viewer can use none before it.
  std::vector<net::IceCandidate> held;
  {
    // Setting the flag and taking the list under one lock means that no candidate is lost:
    // onCandidate() either adds to the list before the swap or sees the flag and sends directly.
    // The flag is set after the offer was sent, so neither path gets ahead of it. Sending happens
    // outside the lock.
    std::lock_guard lock(signalMu_);
    offerSent_ = true;
    held.swap(heldCandidates_);
  }
  for (const net::IceCandidate& c : held) send_(session::candidatePayload(c));
  // The deadline counts from here, after the offer has gone out. A repeated start() does not
  // replace a running watch.
  if (!closed_ && !connectWatch_.joinable())
    connectWatch_ = std::jthread([this](std::stop_token stop) { watchConnect(std::move(stop)); });
  return {};
}

void Session::watchConnect(std::stop_token stop) {
  Clock& clock = *deps_.clock;
  // False means that a stop was requested during the wait, so close() has taken over the ending.
  if (!clock.sleepUntil(clock.now() + connectDeadline, stop)) return;
  {
    std::lock_guard lock(linkMu_);
    // Tested and changed under one lock, so the deadline and a connection that comes up at the
    // same moment cannot both win. If Connected was first, the watch leaves without closing
    // anything.
    if (link_ != Link::negotiating) return;
    link_ = Link::ended;
  }
  log::printf("session: not connected after {}; closing the connection", formatDuration(connectDeadline));
  endWork();
  closePeer();
}

void Session::handleSignal(const json::Value& payload) {
  auto signal = session::parseSignalPayload(payload);
  if (!signal) return;
  if (signal->kind == "answer") {
    // A rejected answer does not end the session. If no connection follows, the deadline closes
    // it.
    if (auto set = pc_->setRemoteDescription(net::SdpType::Answer, signal->sdp); !set)
      signalLines_.line(fmt::format("session: set answer: {}", set.error().message()), deps_.clock->now());
  } else if (signal->kind == "candidate") {
    auto candidate = session::parseCandidate(signal->candidate);
    // Unreadable candidates are dropped before the count, so they use up none of the limit.
    if (!candidate) return;
    {
      std::lock_guard lock(signalMu_);
      // With a limit of N, candidates 1 to N are added. Number N+1 finds the count equal to N,
      // writes the one log line and raises it to N+1; later ones no longer match and are dropped
      // silently.
      if (remoteCandidates_ >= maxRemoteCandidates) {
        if (remoteCandidates_++ == maxRemoteCandidates)
          log::printf("session: more than {} ICE candidates from the viewer; ignoring the rest", maxRemoteCandidates);
        return;
      }
      ++remoteCandidates_;
    }
    (void)pc_->addIceCandidate(*candidate);
  }
}

void Session::close() {
  if (!closed_.exchange(true)) {
    std::lock_guard lock(linkMu_);
    link_ = Link::ended;
  }
  connectWatch_.request_stop();  // the host's task started it; joined by the destructor
  // Once done, or waited for when another thread is ending the work: a later close() promises the
  // same as the first.
  endWork();
  closePeer();
}

void Session::onCandidate(const net::IceCandidate& candidate) {
  {
    // Pairs with the swap in start(); the lock is released before sending.
    std::lock_guard lock(signalMu_);
    if (!offerSent_) {
      heldCandidates_.push_back(candidate);
      return;
    }
  }
  send_(session::candidatePayload(candidate));
}

void Session::onConnectionState(net::PeerState state) {
  logConnectionState(state);
  if (state == net::PeerState::Connected) {
    std::lock_guard lock(linkMu_);
    // Only a negotiating link can become connected. A Connected report that arrives after the
    // deadline or close() leaves it ended.
    if (link_ == Link::negotiating) link_ = Link::connected;
  }
  // Other states, such as a temporary disconnection, are logged but stop nothing, so the stream
  // can go on if the connection recovers.
  if (state != net::PeerState::Failed && state != net::PeerState::Closed) return;
  {
    std::lock_guard lock(linkMu_);
    link_ = Link::ended;
  }
  endWork();
  // A failed connection keeps nothing open; the session stays registered until the viewer leaves.
  if (state == net::PeerState::Failed) closePeer();
}

// The deadline, a failed connection, close() and the destructor can all arrive here, on different
// threads. The exchange makes sure that the connection is closed once.
void Session::closePeer() {
  // Returns at once: the connection shuts down in the background.
  if (pc_ && !peerClosed_.exchange(true)) pc_->close();
}

void Session::endWork() {
  {
    std::unique_lock lock(workMu_);
    if (work_ == Work::ending && ender_ == std::this_thread::get_id()) return;  // from inside the ending
    if (work_ != Work::running) {
      workEnded_.wait(lock, [this] { return work_ == Work::ended; });
      return;
    }
    work_ = Work::ending;
    ender_ = std::this_thread::get_id();
  }
  // Their tasks never take the host lock, so these waits are allowed under it.
  for (Channel& c : channels_)
    if (c.handler) c.handler->onSessionEnd();
  {
    std::lock_guard lock(workMu_);
    work_ = Work::ended;
    ender_ = {};
  }
  workEnded_.notify_all();
}

void Session::sendControl(const json::Value& value) { control_->send(value); }

int Session::currentDisplay() const { return screen_->display(); }

SessionFactory sessionFactory(SessionDeps deps) {
  // Filled in once here, so all sessions from this factory share the same displays, input sink and
  // clock instead of each creating its own.
  deps = withSystemDefaults(std::move(deps));
  return [deps](std::vector<IceServer> ice, SessionSend send) -> Result<std::shared_ptr<HostSession>> {
    auto session = Session::create(ice, std::move(send), deps);
    if (!session) return fail(std::move(session.error()));
    return std::shared_ptr<HostSession>(std::move(*session));
  };
}

}  // namespace qva
