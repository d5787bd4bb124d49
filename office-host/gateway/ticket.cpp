#include "gateway/ticket.h"

#include <fmt/format.h>

#include "gateway/gatewayhttp.h"

namespace qva {

namespace {

struct TicketRequest {
  std::string PracticeID;
  std::string Role = "host";
  template <class V>
  void fields(V& v) {
    v("practiceId", PracticeID);
    v("role", Role);
  }
};

struct TicketResponse {
  std::string Ticket;
  std::vector<IceServerJSON> IceServers;
  template <class V>
  void fields(V& v) {
    v("ticket", Ticket);
    v("iceServers", IceServers);
  }
};

std::vector<std::string> iceURLs(const RawJSON& urls) {
  if (!urls.present) return {};
  if (urls.value.is_null()) return {""};
  if (const auto* one = urls.value.get_ptr<const json::Value::string_t*>()) return {*one};
  auto list = json::fromValue<std::vector<std::string>>(urls.value);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::string stringMember(const json::Value& entry, std::string_view key) {
  const json::Value* v = json::member(entry, key);
  const auto* s = v ? v->get_ptr<const json::Value::string_t*>() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

std::string httpBase(const std::string& gateway) { return "https://" + gateway; }
std::string wsBase(const std::string& gateway) { return "wss://" + gateway; }

std::vector<IceServer> parseICE(const std::vector<IceServerJSON>& iceServers) {
  std::vector<IceServer> out;
  out.reserve(iceServers.size());
  for (const auto& entry : iceServers) {
    IceServer server{.urls = iceURLs(entry.urls)};
    if (!entry.username.empty()) {
      server.username = entry.username;
      server.credential = entry.credential;
    }
    out.push_back(std::move(server));
  }
  return out;
}

std::vector<IceServer> parseICE(const json::Value& iceServers) {
  std::vector<IceServerJSON> entries;
  if (iceServers.is_array()) {
    for (const auto& item : iceServers) {
      IceServerJSON entry;
      if (const json::Value* urls = json::member(item, "urls")) entry.urls = {true, *urls};
      entry.username = stringMember(item, "username");
      entry.credential = stringMember(item, "credential");
      entries.push_back(std::move(entry));
    }
  }
  return parseICE(entries);
}

Result<TicketResult> getTicket(const Config& config, net::HttpClient& http) {
  const std::string body = json::encode(TicketRequest{.PracticeID = config.PracticeID});
  auto response = http.post(httpBase(config.Gateway) + "/signal/ticket", gateway::jsonHeaders(config.Token), body,
                            ticketTimeout, gateway::maxAnswerBytes);
  if (!response) return fail(response.error());
  if (response->status != 200)
    return fail(fmt::format("ticket HTTP {}: {}", response->status, gateway::hideToken(response->body, config.Token)));
  auto decoded = gateway::decodeAnswer<TicketResponse>(response->body);
  if (!decoded) return fail(decoded.error());
  return TicketResult{std::move(decoded->Ticket), parseICE(decoded->IceServers)};
}

Result<std::unique_ptr<net::WebSocketConnection>> dialSignal(const Config& config, net::WebSocketDialer& dialer) {
  return dialer.dial(wsBase(config.Gateway) + "/signal", {}, signalHandshakeTimeout);
}

}  // namespace qva
