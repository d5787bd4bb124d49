#pragma once
// Relay tickets and the signaling address. A ticket opens one signaling connection and is never
// reused; the ICE servers that come with it serve the peer connections of new sessions.

#include <chrono>
#include <memory>
#include <string>

#include "base/errors.h"
#include "config/config.h"
#include "gateway/answers.h"
#include "net/http.h"
#include "net/websocket.h"

namespace qva {

// The whole ticket exchange, connecting to reading the body: its own client, not the shared one.
inline constexpr std::chrono::seconds ticketTimeout{20};
// Opening the signaling WebSocket: TCP, proxy, TLS and the upgrade together.
inline constexpr std::chrono::seconds signalHandshakeTimeout{45};

std::string httpBase(const std::string& gateway);  // "https://" + gateway
std::string wsBase(const std::string& gateway);    // "wss://" + gateway

// POST /signal/ticket with the bearer token; the whole exchange within 20 seconds.
Result<TicketResult> getTicket(const Config& config, net::HttpClient& http);

// Opens wss://<gateway>/signal with no query, headers or sub-protocols; 45-second handshake.
Result<std::unique_ptr<net::WebSocketConnection>> dialSignal(const Config& config, net::WebSocketDialer& dialer);

}  // namespace qva
