/*
 * Runs one viewer's peer connection from offer to close. create() opens the connection with its
 * four channels and builds their handlers; start() sends the offer, and the viewer's answer and
 * candidates come back through handleSignal(). Callbacks hold the session weakly, so one that
 * arrives late finds no session instead of a destroyed one. link_ decides between connecting and
 * the deadline, and the ways of ending share endWork() and closePeer(), which can both be called
 * again.
 */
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

}  // namespace

SessionDeps withSystemDefaults(SessionDeps deps) {
  // Only empty members are filled, so a second call changes nothing. That matters because
  // sessionFactory() applies the defaults and the constructor applies them again.
  if (!deps.peers) deps.peers = &net::shimPeerConnectionFactory();
  if (!deps.displays) deps.displays = systemDisplays();
  if (!deps.input) deps.input = input::systemInputSink();
  if (!deps.newCapturer) deps.newCapturer = [] { return newScreenCapturer(); };
  if (!deps.clock) deps.clock = &steadyClock();
  if (!deps.describeDesktop) deps.describeDesktop = [] { return describeInputDesktop(); };
  return deps;
}

Session::Session(const Private&, SessionSend send, SessionDeps deps)
    : send_(std::move(send)), deps_(withSystemDefaults(std::move(deps))) {}

Session::~Session() {
  // Needed even after close() or a failed open(), so both calls accept work already ended and
  // members never created.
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

  // Each channel's callbacks go to the handler the session holds for it, while the session exists.
  auto forward = [&weak](auto member) -> net::ChannelHandlers {
    // Captures which member to use, not the handler itself. The channels are created before their
    // handlers, so the pointer is looked up at each event and an event without a handler does
    // nothing.
    return {.onOpen = whileAlive(weak,
                                 [member](Session& s) {
                                   if (auto& h = s.*member) h->onOpen();
                                 }),
            .onClose = whileAlive(weak,
                                  [member](Session& s) {
                                    if (auto& h = s.*member) h->onClose();
                                  }),
            .onMessage = whileAlive(weak, [member](Session& s, const net::ChannelMessage& m) {
              if (auto& h = s.*member) h->onMessage(m);
            })};
  };

  auto channel = [&](std::string_view label, net::ChannelHandlers handlers) -> Result<std::shared_ptr<net::DataChannel>> {
    auto created = pc_->createDataChannel(std::string(label), std::move(handlers));
    if (!created) return fail(wrap(std::move(created.error()), fmt::format("create channel {}", label)));
    return std::move(*created);
  };

  // A half-made session keeps nothing open.
  auto abandon = [&](Error err) -> Result<void> {
    // pc_ is cleared as well, so the destructor's closePeer() finds nothing left to close.
    pc_->close();
    pc_.reset();
    return fail(std::move(err));
  };

  auto input = channel(channelInput, forward(&Session::inputHandler_));
  if (!input) return abandon(std::move(input.error()));
  input_ = std::move(*input);

  auto control = channel(channelControl, forward(&Session::controlHandler_));
  if (!control) return abandon(std::move(control.error()));
  control_ = std::move(*control);

  auto screen = channel(channelScreen, {.onOpen = whileAlive(weak, [](Session& s) { s.screen_->start(); }),
                                        .onClose = whileAlive(weak, [](Session& s) { s.screen_->stop(); })});
  if (!screen) return abandon(std::move(screen.error()));
  screenChannel_ = std::move(*screen);

  net::ChannelHandlers filesHandlers;
  // Without a files handler the channel is still created, only with no callbacks, so the viewer is
  // offered the same four channels either way.
  if (deps_.newFilesHandler) filesHandlers = forward(&Session::filesHandler_);
  auto files = channel(channelFiles, std::move(filesHandlers));
  if (!files) return abandon(std::move(files.error()));
  files_ = std::move(*files);

  // The handlers, before any channel can open: nothing is delivered before the offer is answered.
  ControlReply reply = [weak](const json::Value& v) {
    // The reply is stored in objects the session owns. A strong reference here would form a cycle
    // and the session would never be destroyed.
    if (auto self = weak.lock()) self->sendControl(v);
  };
  screen_ = std::make_unique<ScreenStream>(screenChannel_, ScreenStreamDeps{.displays = deps_.displays,
                                                                            .newCapturer = deps_.newCapturer,
                                                                            .clock = deps_.clock,
                                                                            .describeDesktop = deps_.describeDesktop});
  // No clipboard sharing at all on the logon desktop, in either direction.
  if (deps_.newClipboard && !deps_.preLogon) clipboard_ = deps_.newClipboard(control_);
  // The clipboard and the requester come before the control handler, which takes plain pointers to
  // them and reads null as not available.
  if (deps_.newSas) sas_ = deps_.newSas(reply);
  controlHandler_ = std::make_unique<ControlChannel>(control_, *screen_, *deps_.displays, *deps_.clock, sas_.get(),
                                                     clipboard_.get(), reply);
  // The input handler keeps this plain pointer, so the stream must stay in place for as long as
  // input can arrive.
  ScreenStream* stream = screen_.get();
  inputHandler_ = std::make_unique<InputChannel>(deps_.input, *deps_.displays, [stream] { return stream->display(); },
                                                 clipboard_.get());
  if (deps_.newFilesHandler) filesHandler_ = deps_.newFilesHandler(files_);
  return {};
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
  // The exchange lets one caller through, so a second close() returns at once, possibly while the
  // first is still ending the work.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(linkMu_);
    // Set before the work ends, so that a deadline expiring now finds the link no longer
    // negotiating and leaves.
    link_ = Link::ended;
  }
  connectWatch_.request_stop();  // the host's task started it; joined by the destructor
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
  // The checks for null cover a session whose open() failed before the handlers were made. Since
  // several endings can follow one another, each handler must accept being told more than once.
  if (screen_) screen_->stop();
  if (inputHandler_) inputHandler_->onSessionEnd();
  if (controlHandler_) controlHandler_->onSessionEnd();
  if (filesHandler_) filesHandler_->onSessionEnd();
  // Their tasks never take the host lock, so these waits are allowed under it.
  if (sas_) sas_->stop();
  if (clipboard_) clipboard_->stop();
}

void Session::sendControl(const json::Value& value) { controlHandler_->send(value); }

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
