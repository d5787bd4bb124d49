#include "session/session.h"

#include <thread>

#include "base/logger.h"
#include "desktop/inputdesktop.h"
#include "input/injector.h"
#include "screen/tiles.h"
#include "session/messages.h"

namespace qva {

struct Session::Private {};

namespace {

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
  if (!deps.newCapturer) deps.newCapturer = [] { return newScreenCapturer(); };
  if (!deps.now) deps.now = [] { return std::chrono::steady_clock::now(); };
  if (!deps.describeDesktop) deps.describeDesktop = [] { return describeInputDesktop(); };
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
  auto pc = deps_.peers->create(iceServers, std::move(peerHandlers));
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

  auto screen = channel(channelScreen, {.onOpen = whileAlive(weak, [](Session& s) { s.onScreenOpen(); }),
                                        .onClose = whileAlive(weak, [](Session& s) { s.stopCapture(); })});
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
  // Gathering began with the local description: candidates found meanwhile go out after the offer,
  // since a viewer can use none before it.
  std::vector<net::IceCandidate> held;
  {
    std::lock_guard lock(signalMu_);
    offerSent_ = true;
    held.swap(heldCandidates_);
  }
  for (const net::IceCandidate& c : held) send_(session::candidatePayload(c));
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

void Session::onCandidate(const net::IceCandidate& candidate) {
  {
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
  if (state == net::PeerState::Failed || state == net::PeerState::Closed) stopWork();
}

void Session::stopWork() {
  stopCapture();
  // The clipboard watcher and file transfers stop here once they exist.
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
    prevFrame_.reset();
    forceKey_ = true;
  }
  log::printf("session: switched to monitor {}", index);
}

Session::TileState Session::tileState() const {
  std::lock_guard lock(mu_);
  return {.useTiles = useTiles_, .forceKey = forceKey_};
}

bool Session::tilesEnabled() const {
  std::lock_guard lock(mu_);
  return useTiles_;
}

void Session::onScreenOpen() {
  {
    std::lock_guard lock(loopMu_);
    if (loopStarted_) return;
    loopStarted_ = true;
  }
  // The task holds the session until the loop returns, at most one period after stopCapture().
  std::thread([self = shared_from_this()] {
    self->captureLoop();
    {
      std::lock_guard lock(self->loopMu_);
      self->loopEnded_ = true;
    }
    self->loopCv_.notify_all();
  }).detach();
}

void Session::captureLoop() {
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    if (capturing_ || stopCap_.stop_requested()) return;
    capturing_ = true;
    stop = stopCap_.get_token();
  }
  constexpr auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) / captureFPS;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      if (loopCv_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) break;
    }
    if (!capturePass(deps_.now())) break;
    // A pass longer than the period delays the next tick; missed ticks are not made up.
    next = std::max(next + period, std::chrono::steady_clock::now());
  }
  // GDI wants its screen DC released by the thread that got it.
  capturer_.reset();
}

void Session::stopCapture() {
  std::lock_guard lock(mu_);
  if (!capturing_) {
    // Also keeps a loop that has not started yet from starting.
    stopCap_.request_stop();
    return;
  }
  stopCap_.request_stop();
  capturing_ = false;
}

bool Session::waitForCaptureEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(loopMu_);
  return loopCv_.wait_for(lock, timeout, [this] { return !loopStarted_ || loopEnded_; });
}

bool Session::capturePass(std::chrono::steady_clock::time_point now) {
  if (screen_->readyState() != net::ChannelState::Open) return false;
  // Checked before capturing, so that a skipped pass costs no capture or encoding.
  FrameBacklog::Decision decision = backlog_.skip(screen_->bufferedAmount(), now);
  if (decision.skip) {
    if (!decision.line.empty()) log::line(decision.line);
    return true;
  }
  if (!capturer_) capturer_ = deps_.newCapturer();
  if (tilesEnabled()) {
    sendChanged(now);
    return true;
  }
  auto frame = captureFrame(*capturer_, *deps_.displays, encoder_, currentDisplay(), captureQuality);
  if (noteCapture(frame ? nullptr : &frame.error())) return true;
  ++frameID_;
  (void)framer_.sendFrame(frameID_, frame->jpeg, [this](std::span<const std::uint8_t> m) { sendScreenMessage(m); });
  return true;
}

void Session::sendChanged(std::chrono::steady_clock::time_point now) {
  auto image = captureImage(*capturer_, *deps_.displays, currentDisplay());
  if (!image) {
    // The buffer of the last good image may be written by the next capture: compare nothing with it.
    std::lock_guard lock(mu_);
    prevFrame_.reset();
  }
  if (noteCapture(image ? nullptr : &image.error())) return;

  std::optional<ImageView> prev;
  bool keyDue = false;
  {
    std::lock_guard lock(mu_);
    prev = prevFrame_;
    keyDue = forceKey_ || !lastKey_ || now - *lastKey_ >= keyFrameEvery;
    forceKey_ = false;
  }
  const Rect whole = image->bounds();
  const std::vector<Rect> rects = keyDue ? std::vector<Rect>{whole} : changedRects(prev, *image, tileSize);
  {
    std::lock_guard lock(mu_);
    prevFrame_ = *image;
    if (keyDue) lastKey_ = now;
  }
  for (const Rect& r : rects) {
    auto jpeg = encoder_.encodeRegion(*image, r, captureQuality);
    if (!jpeg) continue;
    ++msgID_;
    (void)framer_.sendTile(msgID_, whole, r, r == whole, *jpeg,
                           [this](std::span<const std::uint8_t> m) { sendScreenMessage(m); });
  }
}

bool Session::noteCapture(const Error* err) {
  if (err) {
    if (++capFails_ == 1)
      log::printf("session: cannot capture the screen (input desktop {}): {}", deps_.describeDesktop(), err->message());
    return true;
  }
  if (capFails_ > 0) {
    log::printf("session: screen capture working again after {} failed attempt(s)", capFails_);
    capFails_ = 0;
  }
  return false;
}

void Session::sendScreenMessage(std::span<const std::uint8_t> message) {
  (void)screen_->sendBinary(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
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
