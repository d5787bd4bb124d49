#include "signaling/gatewaylink.h"

#include <algorithm>
#include <utility>

#include "base/logger.h"

namespace qva {
namespace {

// Keys are declared in byte order, which is how the gateway expects them.
struct HelloMessage {
  std::string Ticket;
  std::string Type = "hello";
  template <class V>
  void fields(V& v) {
    v("ticket", Ticket);
    v("type", Type);
  }
};

const Error& errStopped() {
  static const Error err("stopped");
  return err;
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

void GatewayLink::run() {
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

Error GatewayLink::connectOnce() {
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
      setConnectionLocked(conn);
      ice_ = ticket->ice;
      held = true;
    }
  }
  if (!held) {
    conn->close();
    return errStopped();
  }

  struct Exit {
    GatewayLink& link;
    const std::shared_ptr<net::WebSocketConnection>& conn;
    ~Exit() {
      {
        std::lock_guard lock(link.mu_);
        if (link.conn_ == conn) link.setConnectionLocked(nullptr);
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
    deps_.onMessage(*text);
  }
}

void GatewayLink::setConnectionLocked(std::shared_ptr<net::WebSocketConnection> conn) {
  connected_ = conn != nullptr;
  std::lock_guard lock(closeMu_);
  closeConn_ = conn;
  conn_ = std::move(conn);
}

Result<void> GatewayLink::write(const json::Value& message) {
  std::string text = json::dump(message);
  text += '\n';
  // Held for the whole frame: frames never interleave, and the connection has a single writer.
  std::lock_guard lock(mu_);
  if (!conn_) return fail(errNotConnected());
  return conn_->writeText(text);
}

std::vector<IceServer> GatewayLink::freshIce() {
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

void GatewayLink::stop() {
  // Before the link lock is taken: see connectOnce. Ends a back-off wait at once.
  stop_.request_stop();
  // A write blocked on the network holds the link lock; closing the connection first ends it.
  std::shared_ptr<net::WebSocketConnection> current;
  {
    std::lock_guard lock(closeMu_);
    current = closeConn_;
  }
  if (current) current->close();
  std::lock_guard lock(mu_);
  if (conn_) conn_->close();
}

}  // namespace qva
