#include "signaling/gatewaymessages.h"

namespace qva {
namespace {

// Keys are declared in byte order, which is how the gateway expects them.
struct SignalMessage {
  json::Value Payload;
  std::string To;
  std::string Type = "signal";
  template <class V>
  void fields(V& v) {
    v("payload", Payload);
    v("to", To);
    v("type", Type);
  }
};

// Keys are read one by one rather than as a record: a key of the wrong type reads as empty
// instead of making the whole message unreadable.
std::string stringMember(const json::Value& message, std::string_view key) {
  const json::Value* v = json::member(message, key);
  if (!v || !v->is_string()) return {};
  return *v->get_ptr<const json::Value::string_t*>();
}

}  // namespace

JoinInfo parseJoin(const json::Value& message) {
  JoinInfo join;
  // A string such as "true" leaves staff unset, and needsConsent counts unset as true, so a
  // malformed flag leads to a question rather than skipping it.
  if (const json::Value* staff = json::member(message, "staff")) {
    if (staff->is_boolean())
      join.staff = *staff->get_ptr<const json::Value::boolean_t*>();
    else if (staff->is_null())
      join.staff = false;
  }
  join.viewer = stringMember(message, "viewer");
  join.who = stringMember(message, "who");
  return join;
}

std::optional<GatewayMessage> parseGatewayMessage(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& message = *parsed;
  const std::string type = stringMember(message, "type");
  GatewayMessage out;
  if (type == "ready") {
    out.type = GatewayMessageType::ready;
  } else if (type == "signal") {
    out.type = GatewayMessageType::signal;
    out.from = stringMember(message, "from");
    // Copied, since the parsed document ends with this call.
    if (const json::Value* payload = json::member(message, "payload")) out.payload = *payload;
  } else if (type == "client-joined") {
    out.type = GatewayMessageType::clientJoined;
    out.peerId = stringMember(message, "peerId");
    out.join = parseJoin(message);
  } else if (type == "client-left") {
    out.type = GatewayMessageType::clientLeft;
    out.peerId = stringMember(message, "peerId");
  } else {
    // A missing or non-string type reads as "" and ends here too.
    return std::nullopt;
  }
  return out;
}

json::Value signalMessage(const std::string& to, json::Value payload) {
  return json::toValue(SignalMessage{.Payload = std::move(payload), .To = to});
}

}  // namespace qva
