// libFuzzer target: what a viewer can send to a session's parsers. The first byte picks the parser
// (control message, or signal payload with its candidate); the rest is the message. Besides not
// crashing, a candidate that was read must come back unchanged from the payload we would send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/messages.h"

namespace {

void checkRoundTrip(const qva::net::IceCandidate& in) {
  const qva::json::Value payload = qva::session::candidatePayload(in);
  auto again = qva::session::parseSignalPayload(payload);
  if (!again || again->kind != "candidate") std::abort();
  auto out = qva::session::parseCandidate(again->candidate);
  if (!out || out->candidate != in.candidate || out->sdpMid != in.sdpMid || out->sdpMLineIndex != in.sdpMLineIndex ||
      out->usernameFragment)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)qva::session::parseControlMessage(text);
    return 0;
  }
  auto value = qva::json::parse(text);
  if (!value) return 0;
  auto signal = qva::session::parseSignalPayload(*value);
  if (!signal) return 0;
  if (auto candidate = qva::session::parseCandidate(signal->candidate)) checkRoundTrip(*candidate);
  return 0;
}
