// libFuzzer target: what the gateway can send the host on the signaling WebSocket, read as the
// host's reader reads it. Besides not crashing, a message that was read carries only the keys of
// its type, and the viewer details of a join read the same however they are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/gatewaymessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = qva::parseGatewayMessage(text);
  auto value = qva::json::parse(text);
  if (value) (void)qva::parseJoin(*value);  // any JSON value, objects or not
  if (!message) return 0;
  if (!value || !value->is_object()) std::abort();  // only objects are messages
  using T = qva::GatewayMessageType;
  const bool signal = message->type == T::signal, joined = message->type == T::clientJoined;
  if (!signal && (!message->from.empty() || !message->payload.is_null())) std::abort();
  if (!joined && message->type != T::clientLeft && !message->peerId.empty()) std::abort();
  if (joined) {
    const qva::JoinInfo again = qva::parseJoin(*value);
    if (again.staff != message->join.staff || again.viewer != message->join.viewer || again.who != message->join.who)
      std::abort();
  } else if (message->join.staff || !message->join.viewer.empty() || !message->join.who.empty()) {
    std::abort();
  }
  return 0;
}
