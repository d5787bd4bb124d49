#pragma once
// What the gateway sends the host on the signaling WebSocket, read without trusting it: a message
// that is not a JSON object, or of no known type, is ignored; a key that is missing or of the wrong
// type reads as empty. And the one message the host sends for its sessions and questions: a signal.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qva {

// What a client-joined message says about the viewer.
struct JoinInfo {
  std::optional<bool> staff;  // nullopt: missing or not a boolean; JSON null reads as false
  std::string viewer;         // stable identity of the person viewing
  std::string who;            // display name
};

JoinInfo parseJoin(const json::Value& message);

enum class GatewayMessageType { ready, signal, clientJoined, clientLeft };

struct GatewayMessage {
  GatewayMessageType type = GatewayMessageType::ready;
  std::string from;     // signal: the sending peer
  json::Value payload;  // signal: as the gateway delivered it; null when absent
  std::string peerId;   // client-joined, client-left
  JoinInfo join;        // client-joined
};

// nullopt for a message the host ignores.
std::optional<GatewayMessage> parseGatewayMessage(std::string_view text);

// {"payload":<payload>,"to":<peerId>,"type":"signal"}: the envelope of everything sent to one viewer.
json::Value signalMessage(const std::string& to, json::Value payload);

}  // namespace qva
