#pragma once
// What the gateway answers, read by the team's JSON rules, and the texts made of answers it
// refuses. Pure code on bytes: the calls in ticket, enroll and provision use it, and so do the
// fuzz targets, which feed it whatever a gateway could send.
//
// Field casing in the gateway's records: a field is named as its JSON key (camelCase), except in
// records whose field names are part of the system's vocabulary, which keep them: TicketResult
// (Ticket, ice) and ProvisioningPackage (Gateway, Mode, Label, as provisioning.json's record).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "net/webrtc.h"

namespace qva {

// One ICE server as the WebRTC layer takes it: the ticket's list goes to new sessions unchanged.
using IceServer = net::IceServer;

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

struct TicketResult {
  std::string Ticket;
  std::vector<IceServer> ice;
};

// Converts the gateway's iceServers list (raw JSON entries); never fails, keeps every entry in order.
// Here an entry that is not an object, or a username or credential that is not a string, reads as
// empty; the ticket answer is refused as a whole before it converts the decoded entries below.
std::vector<IceServer> parseICE(const json::Value& iceServers);
std::vector<IceServer> parseICE(const std::vector<IceServerJSON>& iceServers);

// A 200 answer of /signal/ticket; errors are the parser's, without quoting the answer.
Result<TicketResult> parseTicketAnswer(std::string_view body);

// What a 200 answer of /agent/enroll gives the configuration; /agent/provision gives the same.
struct EnrolledAnswer {
  std::string gateway;  // may be empty: then the gateway the call went to
  std::string practiceId;
  std::string token;    // plain: protected before it is written
  std::string heartbeatUrl;
  template <class V>
  void fields(V& v) {
    v("practiceId", practiceId);
    v("token", token);
    v("gateway", gateway);
    v("heartbeatUrl", heartbeatUrl);
  }
};

// A 200 answer of /agent/provision: the enrollment and what is printed about it.
struct ProvisionAnswer {
  EnrolledAnswer enrolled;
  std::string practiceName;
  std::string computerName;
  bool reused = false;
  std::string addedBy;  // read for completeness, not used
  template <class V>
  void fields(V& v) {
    enrolled.fields(v);
    v("practiceName", practiceName);
    v("computerName", computerName);
    v("reused", reused);
    v("addedBy", addedBy);
  }
};

struct TechLoginAnswer {
  std::string installTicket;
  std::string who;
  bool mfaRequired = false;
  template <class V>
  void fields(V& v) {
    v("installTicket", installTicket);
    v("who", who);
    v("mfaRequired", mfaRequired);
  }
};

struct PracticeNameAnswer {
  std::string name;
  std::string city;
  std::string state;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("city", city);
    v("state", state);
  }
};

namespace gateway {

// The parser's error without its "last read: '...'" part, which quotes bytes of the answer and
// so could carry a token or a ticket.
Error withoutQuotedInput(const Error& err);

// Decodes a gateway answer by the team's JSON rules; errors never quote the answer.
template <class T>
Result<T> decodeAnswer(std::string_view body) {
  auto out = json::decode<T>(body);
  if (!out) return fail(withoutQuotedInput(out.error()));
  return out;
}

// A refused answer's body is quoted in error texts, which reach logs and the console: past this
// many bytes the rest is left out, so a gateway (or a proxy's error page) cannot flood them.
inline constexpr std::size_t maxQuotedAnswerBytes = 512;
inline constexpr std::string_view cutMark = "…(cut)";

// The text as it came when it fits maxQuotedAnswerBytes; else its first bytes up to a whole UTF-8
// character within the bound, followed by cutMark.
std::string quotedAnswer(std::string text);

// A refused answer that is a JSON object with a "token" key (in any case), written compactly with
// every such value replaced by "[redacted]"; nullopt for any other answer, which is shown as it
// came. A token that a gateway issues with a status other than 200 must not be printed, and the
// raw text could hold it in escaped forms that no search would find.
std::optional<std::string> redactedAnswer(std::string_view answer);

// The error of a Technician-Mode call refused with `status`: the answer's non-empty "error" string
// when it is a JSON object with one, else "HTTP <status>: <body, trimmed>".
std::string refusalText(int status, std::string_view body);

// White space removed from both ends, Unicode spaces included.
std::string trimSpace(std::string_view text);

}  // namespace gateway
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
