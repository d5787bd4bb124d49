#include "session/session.h"

#include "base/logger.h"
#include "input/injector.h"
#include "session/messages.h"

namespace qva {

struct Session::Private {};

namespace {

std::vector<net::IceServerConfig> toConfig(const std::vector<IceServer>& servers) {
  std::vector<net::IceServerConfig> out;
  out.reserve(servers.size());
  for (const IceServer& s : servers) out.push_back({.urls = s.urls, .username = s.username, .credential = s.credential});
  return out;
}

// A handler that runs only while the session still exists.
template <class F>
auto whileAlive(std::weak_ptr<Session> weak, F f) {
  return [weak = std::move(weak), f = std::move(f)](auto&&... args) {
    if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
  };
}

void logConnectionState(net::PeerState state) { log::printf("session: connection {}", net::peerStateName(state)); }

}  // namespace

SessionDeps withSystemDefaults(SessionDeps deps) {
  if (!deps.peers) deps.peers = &net::shimPeerConnectionFactory();
  if (!deps.displays) deps.displays = systemDisplays();
  if (!deps.input) deps.input = input::systemInputSink();
  return deps;
}

Session::Session(const Private&, SessionSend send, SessionDeps deps)
    : send_(std::move(send)), deps_(withSystemDefaults(std::move(deps))) {}

Session::~Session() {
  if (pc_) pc_->close();
}

Result<std::shared_ptr<Session>> Session::create(const std::vector<IceServer>& iceServers, SessionSend send,
                                                 SessionDeps deps) {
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
  auto pc = deps_.peers->create(toConfig(iceServers), std::move(peerHandlers));
  if (!pc) return fail(std::move(pc.error()));
  pc_ = std::move(*pc);

  auto channel = [&](std::string_view label, net::ChannelHandlers handlers) -> Result<std::shared_ptr<net::DataChannel>> {
    auto created = pc_->createDataChannel(std::string(label), std::move(handlers));
    if (!created) return fail(wrap(std::move(created.error()), fmt::format("create channel {}", label)));
    return std::move(*created);
  };

  // A half-made session keeps nothing open.
  auto abandon = [&](Error err) -> Result<void> {
    pc_->close();
    pc_.reset();
    return fail(std::move(err));
  };

  auto input = channel(channelInput, {.onMessage = whileAlive(weak, [](Session& s, const net::ChannelMessage& m) {
                                        s.onInputMessage(m);
                                      })});
  if (!input) return abandon(std::move(input.error()));
  input_ = std::move(*input);

  auto control = channel(channelControl,
                         {.onOpen = whileAlive(weak, [](Session& s) { s.onControlOpen(); }),
                          .onMessage = whileAlive(weak, [](Session& s, const net::ChannelMessage& m) {
                            s.onControlMessage(m);
                          })});
  if (!control) return abandon(std::move(control.error()));
  control_ = std::move(*control);

  // The capture loop starts when `screen` opens and stops when it closes, once screen
  // streaming is part of the session.
  auto screen = channel(channelScreen, {});
  if (!screen) return abandon(std::move(screen.error()));
  screen_ = std::move(*screen);

  // File transfer and folder browsing attach their handlers here once they exist.
  auto files = channel(channelFiles, {});
  if (!files) return abandon(std::move(files.error()));
  files_ = std::move(*files);
  return {};
}

Result<void> Session::start() {
  auto offer = pc_->createOffer();
  if (!offer) return fail(wrap(std::move(offer.error()), "create offer"));
  if (auto set = pc_->setLocalDescription(net::SdpType::Offer, *offer); !set)
    return fail(wrap(std::move(set.error()), "set offer"));
  send_(session::offerPayload(*offer));
  return {};
}

void Session::handleSignal(const json::Value& payload) {
  auto signal = session::parseSignalPayload(payload);
  if (!signal) return;
  if (signal->kind == "answer") {
    if (auto set = pc_->setRemoteDescription(net::SdpType::Answer, signal->sdp); !set)
      log::printf("session: set answer: {}", set.error().message());
  } else if (signal->kind == "candidate") {
    if (auto candidate = session::parseCandidate(signal->candidate)) (void)pc_->addIceCandidate(*candidate);
  }
}

void Session::close() {
  if (closed_.exchange(true)) return;
  stopWork();
  pc_->close();
}

void Session::onCandidate(const net::IceCandidate& candidate) { send_(session::candidatePayload(candidate)); }

void Session::onConnectionState(net::PeerState state) {
  logConnectionState(state);
  if (state == net::PeerState::Failed || state == net::PeerState::Closed) stopWork();
}

void Session::stopWork() {
  // Capture, the clipboard watcher and file transfers stop here once they exist.
}

void Session::onControlOpen() {
  sendDisplays();
  // Clipboard sharing ("clip-ready" and the watcher) starts here, outside pre-logon mode, once
  // the clipboard is part of the session. Until then nothing offers it.
}

void Session::onControlMessage(const net::ChannelMessage& message) {
  auto msg = session::parseControlMessage(message.data);
  if (!msg) return;
  if (msg->t == "caps") {
    if (!msg->tiles) return;
    {
      std::lock_guard lock(mu_);
      useTiles_ = true;
      forceKey_ = true;
    }
    sendControl(session::capsOkMessage());
  } else if (msg->t == "display") {
    setDisplay(msg->index);
  } else if (msg->t == "displays") {
    sendDisplays();
  } else if (msg->t == "keyframe") {
    std::lock_guard lock(mu_);
    forceKey_ = true;
  }
  // "sas" is answered once Ctrl+Alt+Delete can be relayed; until then it is not answered at all.
  // Anything else, "clip" included, is ignored here.
}

void Session::onInputMessage(const net::ChannelMessage& message) {
  auto event = input::parseInputEvent(message.data);
  if (!event) return;
  // Clipboard chunks from the viewer go to the clipboard receiver once it exists.
  if (event->T == "clip") return;
  input::injectInput(*event, currentDisplay(), *deps_.displays, *deps_.input);
}

void Session::sendControl(const json::Value& value) {
  if (!control_ || control_->readyState() != net::ChannelState::Open) return;
  (void)control_->sendText(json::dump(value));
}

int Session::displayCount() {
  const std::size_t active = deps_.displays->bounds().size();
  return active == 0 ? 1 : static_cast<int>(active);
}

void Session::sendDisplays() {
  if (!control_) {
    log::line("session: cannot announce displays, no control channel");
    return;
  }
  const std::vector<Rect> displays = deps_.displays->bounds();
  const int count = displays.empty() ? 1 : static_cast<int>(displays.size());
  const json::Value announcement = session::displaysMessage(count, currentDisplay(), displays);
  if (auto sent = control_->sendText(json::dump(announcement)); !sent)
    log::printf("session: announcing {} display(s) failed: {}", count, sent.error().message());
  else
    log::printf("session: announced {} display(s)", count);
}

int Session::currentDisplay() const {
  std::lock_guard lock(mu_);
  return display_;
}

void Session::setDisplay(std::int64_t index) {
  if (index < 0 || index >= displayCount()) return;
  {
    std::lock_guard lock(mu_);
    display_ = static_cast<int>(index);
    // The previous tile image is dropped here too, once tiles are streamed.
    forceKey_ = true;
  }
  log::printf("session: switched to monitor {}", index);
}

Session::TileState Session::tileState() const {
  std::lock_guard lock(mu_);
  return {.useTiles = useTiles_, .forceKey = forceKey_};
}

SessionFactory sessionFactory(SessionDeps deps) {
  deps = withSystemDefaults(std::move(deps));
  return [deps](std::vector<IceServer> ice, SessionSend send) -> Result<std::shared_ptr<HostSession>> {
    auto session = Session::create(ice, std::move(send), deps);
    if (!session) return fail(std::move(session.error()));
    return std::shared_ptr<HostSession>(std::move(*session));
  };
}

}  // namespace qva
