/*
 * Sends the practice ID and role to the gateway over HTTPS and turns the reply into a ticket
 * result or an error. A second path opens the signaling WebSocket on the same host. The configured
 * token travels in the ticket request alone; the dial passes no headers.
 */
#include "gateway/ticket.h"

#include <fmt/format.h>

#include "gateway/gatewayhttp.h"

namespace qva {

namespace {

struct TicketRequest {
  std::string practiceId;
  std::string role = "host";
  template <class V>
  void fields(V& v) {
    v("practiceId", practiceId);
    v("role", role);
  }
};

}  // namespace

std::string httpBase(const std::string& gateway) { return "https://" + gateway; }
std::string wsBase(const std::string& gateway) { return "wss://" + gateway; }

Result<TicketResult> getTicket(const Config& config, net::HttpClient& http) {
  const std::string body = json::encode(TicketRequest{.practiceId = config.PracticeID});
  auto response = http.post(httpBase(config.Gateway) + "/signal/ticket", gateway::jsonHeaders(config.Token), body,
                            ticketTimeout, gateway::maxAnswerBytes);
  if (!response) return fail(response.error());
  // The token is hidden before the text is shortened: a cut through the token would leave a piece
  // that no longer matches it.
  if (response->status != 200)
    return fail(fmt::format("ticket HTTP {}: {}", response->status,
                            gateway::quotedAnswer(gateway::hideToken(response->body, config.Token))));
  return parseTicketAnswer(response->body);
}

Result<std::unique_ptr<net::WebSocketConnection>> dialSignal(const Config& config, net::WebSocketDialer& dialer) {
  return dialer.dial(wsBase(config.Gateway) + "/signal", {}, signalHandshakeTimeout);
}

}  // namespace qva
