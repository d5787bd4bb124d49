#pragma once
// Relay tickets and the signaling address. A ticket opens one signaling connection and is never
// reused; the ICE servers that come with it serve the peer connections of new sessions.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "config/config.h"
#include "net/http.h"
#include "net/websocket.h"

namespace qva {

// One ICE server as the WebRTC layer takes it; no credential at all when username is empty.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a password credential
  bool operator==(const IceServer&) const = default;
};

struct TicketResult {
  std::string Ticket;
  std::vector<IceServer> ice;
};

// A JSON value kept raw, remembering whether its key was there at all (a present null counts).
struct RawJSON {
  bool present = false;
  json::Value value;
};

// One ICE server as the gateway sends it; urls stays raw until parseICE converts it.
struct IceServerJSON {
  RawJSON urls;
  std::string username;
  std::string credential;
  template <class V>
  void fields(V& v) {
    v("urls", urls);
    v("username", username);
    v("credential", credential);
  }
};

inline constexpr std::chrono::seconds ticketTimeout{20};
inline constexpr std::chrono::seconds signalHandshakeTimeout{45};

std::string httpBase(const std::string& gateway);  // "https://" + gateway
std::string wsBase(const std::string& gateway);    // "wss://" + gateway

// POST /signal/ticket with the bearer token; the whole exchange within 20 seconds.
Result<TicketResult> getTicket(const Config& config, net::HttpClient& http);

// Converts the gateway's iceServers list (raw JSON entries); never fails, keeps every entry in order.
// Here an entry that is not an object, or a username or credential that is not a string, reads as
// empty; getTicket refuses such an answer as a whole before it converts the decoded entries below.
std::vector<IceServer> parseICE(const json::Value& iceServers);
std::vector<IceServer> parseICE(const std::vector<IceServerJSON>& iceServers);

// Opens wss://<gateway>/signal with no query, headers or sub-protocols; 45-second handshake.
Result<std::unique_ptr<net::WebSocketConnection>> dialSignal(const Config& config, net::WebSocketDialer& dialer);

}  // namespace qva

namespace qva::json {

template <>
struct Codec<RawJSON> {
  static constexpr std::string_view name = "JSON value";
  static Result<void> read(const Value& in, RawJSON& out, Reader&) {
    out = {true, in};
    return {};
  }
  static void readNull(RawJSON& out) { out = {true, nullptr}; }
  static Value write(const RawJSON& in) { return in.present ? in.value : Value(nullptr); }
};

}  // namespace qva::json
