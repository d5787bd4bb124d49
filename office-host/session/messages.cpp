/*
 * Converts between the session's structs and their JSON form. Each struct lists its keys once in
 * fields(), and the JSON helpers use that list for reading and writing alike, so a renamed key
 * changes both directions. Failed reads come back as errors for the caller to drop or report.
 */
#include "session/messages.h"

namespace qva::session {

namespace {

// Serves both directions: parseCandidate() reads into it and candidatePayload() writes from it.
// The optional members keep a missing value distinct from an empty string or index 0.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  template <class V>
  void fields(V& v) {
    v("candidate", candidate);
    v("sdpMid", sdpMid);
    v("sdpMLineIndex", sdpMLineIndex);
    v("usernameFragment", usernameFragment);
  }
};

struct DisplayDim {
  // The members are upper case, but the keys sent are the lower-case ones in fields().
  int W = 0;
  int H = 0;

  template <class V>
  void fields(V& v) {
    v("w", W);
    v("h", H);
  }
};

struct DisplaysAnnouncement {
  std::string t = "displays";
  int count = 0;
  int current = 0;
  std::vector<DisplayDim> displays;

  template <class V>
  void fields(V& v) {
    v("t", t);
    v("count", count);
    v("current", current);
    v("displays", displays);
  }
};

}  // namespace

Result<SignalPayload> parseSignalPayload(const json::Value& payload) {
  return json::fromValue<SignalPayload>(payload);
}

Result<net::IceCandidate> parseCandidate(const json::Value& init) {
  auto read = json::fromValue<CandidateInit>(init);
  // One member of the wrong type fails the whole candidate, so no half-filled one is returned.
  if (!read) return fail(std::move(read.error()));
  return net::IceCandidate{
      .candidate = std::move(read->candidate),
      .sdpMid = std::move(read->sdpMid),
      .sdpMLineIndex = read->sdpMLineIndex,
      .usernameFragment = std::move(read->usernameFragment),
  };
}

json::Value offerPayload(const std::string& sdp) {
  json::Value out = json::Value::object();
  out["kind"] = "offer";
  out["sdp"] = sdp;
  return out;
}

json::Value candidatePayload(const net::IceCandidate& candidate) {
  json::Value out = json::Value::object();
  out["kind"] = "candidate";
  out["candidate"] = json::toValue(CandidateInit{
      .candidate = candidate.candidate,
      .sdpMid = candidate.sdpMid,
      .sdpMLineIndex = candidate.sdpMLineIndex,
      .usernameFragment = std::nullopt,
  });
  return out;
}

Result<ControlMessage> parseControlMessage(std::string_view text) { return json::decode<ControlMessage>(text); }

json::Value displaysMessage(int count, int current, const std::vector<Rect>& displays) {
  DisplaysAnnouncement out{.count = count, .current = current};
  // Only sizes are sent, in the order given, so a position in this list is the index meant by
  // current. Monitors of 1920x1080 and 1280x1024 with current 1 mean that the second is being
  // streamed.
  for (const Rect& r : displays) out.displays.push_back({.W = r.w, .H = r.h});
  return json::toValue(out);
}

json::Value capsOkMessage() {
  json::Value out = json::Value::object();
  out["t"] = "caps-ok";
  out["tiles"] = true;
  return out;
}

}  // namespace qva::session
