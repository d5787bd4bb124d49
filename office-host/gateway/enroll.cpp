/*
 * Trades an enrollment code for a practice's configuration. The inputs are checked before anything
 * is sent, the answer's status before its body is decoded, and the file is written before success
 * is printed, so each failure returns early with its own error. The host without its scheme serves
 * both as the address called and as the gateway stored when the answer names none.
 */
#include "gateway/enroll.h"

#include <map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "gateway/gatewayhttp.h"
#include "gateway/ticket.h"

namespace qva {

namespace {

// The gateway text without a leading "https://", then without a leading "http://": the call always uses HTTPS.
std::string normaliseGateway(std::string gateway) {
  for (std::string_view scheme : {"https://", "http://"})
    if (std::string_view(gateway).starts_with(scheme)) gateway.erase(0, scheme.size());
  return gateway;
}

}  // namespace

Result<void> doEnroll(const std::string& gateway, const std::string& code, const std::string& configPath,
                      const GatewaySeams& seams) {
  if (gateway.empty() || code.empty()) return fail("--gateway and --code are required");
  const std::string host = normaliseGateway(gateway);
  const std::map<std::string, std::string> body{
      {"agentVersion", QVA_VERSION}, {"code", code}, {"hostname", seams.hostname()}};
  auto response = seams.http->post(httpBase(host) + "/agent/enroll", gateway::jsonHeaders(), json::encode(body),
                                   enrollTimeout, gateway::maxAnswerBytes);
  if (!response) return fail(response.error());
  // Redaction comes before the cut, since it must parse the whole body. A body without a token key
  // is quoted untrimmed, white space included.
  if (response->status != 200)
    return fail(fmt::format("enroll HTTP {}: {}", response->status,
                            gateway::quotedAnswer(gateway::redactedAnswer(response->body).value_or(response->body))));
  auto answer = gateway::decodeAnswer<EnrolledAnswer>(response->body);
  if (!answer) return fail(answer.error());
  auto written = gateway::saveEnrollment(configPath, host, *answer);
  if (!written) return written;
  seams.print(fmt::format("Enrolled practice {}. Config written: {}\n", quote(answer->practiceId), configPath));
  return {};
}

}  // namespace qva
