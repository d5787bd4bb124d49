#pragma once
// The session's wire messages: signal payloads exchanged through the gateway, and control
// messages on the `control` channel. Reading follows the JSON rules of base/json.h: a missing key
// is empty, and a wrong type anywhere makes the whole message unreadable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "net/webrtc.h"
#include "screen/displays.h"

namespace qva::session {

// A signal payload from the viewer: "answer" with `sdp`, or "candidate" with `candidate`.
struct SignalPayload {
  std::string kind;
  std::string sdp;
  json::Value candidate;  // raw; read with parseCandidate

  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("sdp", sdp);
    v("candidate", candidate);
  }
};

Result<SignalPayload> parseSignalPayload(const json::Value& payload);

// An RTCIceCandidateInit object. JSON null and missing keys leave the optional members empty.
Result<net::IceCandidate> parseCandidate(const json::Value& init);

// {"kind":"offer","sdp":...}
json::Value offerPayload(const std::string& sdp);

// {"kind":"candidate","candidate":{"candidate":...,"sdpMid":...,"sdpMLineIndex":...,
// "usernameFragment":null}}. The user name fragment is never sent: the SDP carries it.
json::Value candidatePayload(const net::IceCandidate& candidate);

// An incoming control message, read with the keys `t`, `index` and `tiles` only.
struct ControlMessage {
  std::string t;
  std::int64_t index = 0;
  bool tiles = false;

  template <class V>
  void fields(V& v) {
    v("t", t);
    v("index", index);
    v("tiles", tiles);
  }
};

Result<ControlMessage> parseControlMessage(std::string_view text);

// {"t":"displays","count":...,"current":...,"displays":[{"w":..,"h":..},...]}
json::Value displaysMessage(int count, int current, const std::vector<Rect>& displays);

// {"t":"caps-ok","tiles":true}
json::Value capsOkMessage();

}  // namespace qva::session
