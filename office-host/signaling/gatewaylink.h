#pragma once
// The agent's one WebSocket to the gateway, kept open with back-off: a ticket, a dial, "hello", then
// every message read handed in turn to the owner's handler on the task that runs run(). Writes come
// from any thread.
//
// Lock: the link lock guards the connection and the last relay list; it is held across each
// WebSocket write, never across a read, and no other lock of the host or of a session is taken under
// it (it is the host's last), so that any part of the host and any session may write.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "gateway/ticket.h"
#include "net/websocket.h"

namespace qva {

// Reconnect waits: 1, 2, 4, 8, 16, 16, ... seconds; a connection that lived backoffSettled or
// longer starts the series again.
inline constexpr std::chrono::seconds backoffMin{1};
inline constexpr std::chrono::seconds backoffMax{16};
inline constexpr std::chrono::seconds backoffSettled{30};

// Bound on one incoming signaling message. The largest ones carry an SDP text of a few KiB; a
// message over this ends the connection like any other read error.
inline constexpr std::size_t maxSignalingMessage = 1 << 20;

// "not connected": what write() returns while there is no signaling connection.
const Error& errNotConnected();

struct BackoffStep {
  std::chrono::nanoseconds wait;  // how long to wait before the next attempt
  std::chrono::nanoseconds next;  // the delay to hand to the following step
};

// The wait after a connection that lived `lived`, given the current delay, and the delay after it.
BackoffStep nextBackoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds lived);

// What the link reaches the gateway through; every member is needed.
struct GatewayLinkDeps {
  // A ticket with its ICE servers: before each connection, and for fresh relay credentials.
  std::function<Result<TicketResult>()> ticket;
  // Opens the signaling WebSocket.
  std::function<Result<std::unique_ptr<net::WebSocketConnection>>()> dial;
  // How long connections live, and the back-off wait; stop() ends a wait at once. Must outlive the link.
  Clock* clock = nullptr;
  // Each message read, on the loop's task; the next is read when it returns.
  std::function<void(std::string_view text)> onMessage;
};

class GatewayLink {
 public:
  explicit GatewayLink(GatewayLinkDeps deps) : deps_(std::move(deps)) {}
  GatewayLink(const GatewayLink&) = delete;
  GatewayLink& operator=(const GatewayLink&) = delete;

  // The reconnecting loop; returns only once the link is stopped.
  void run();

  // One connection's life, from the ticket to the failed read. Always ends with an error.
  Error connectOnce();

  // Sends one message as a compact JSON text frame ending in a line feed, or errNotConnected.
  Result<void> write(const json::Value& message);

  // Fresh relay credentials, falling back to the last known list (a failure is logged).
  std::vector<IceServer> freshIce();

  // Ends the loop and its back-off wait and drops the connection, ending a blocked read or write.
  // Returns without waiting for run(). Harmless to call again.
  void stop();
  bool stopped() const { return stop_.stop_requested(); }

  // A connection is held, from the open WebSocket until it has failed. Never waits for a lock.
  bool connected() const { return connected_; }

 private:
  void setConnectionLocked(std::shared_ptr<net::WebSocketConnection> conn);

  const GatewayLinkDeps deps_;

  std::mutex mu_;  // the link lock
  std::shared_ptr<net::WebSocketConnection> conn_;
  std::vector<IceServer> ice_;  // the last relay list: the connection's, or a fresher one since

  // The current connection again, under a lock that is only ever taken last and never held across
  // a call that can block, so that stop() can end a write that holds the link lock.
  std::mutex closeMu_;
  std::shared_ptr<net::WebSocketConnection> closeConn_;

  std::stop_source stop_;  // requested once, by stop()
  std::atomic<bool> connected_{false};  // mirrors conn_ != nullptr
};

}  // namespace qva
