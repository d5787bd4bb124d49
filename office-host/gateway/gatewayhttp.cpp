/*
 * Builds the headers for gateway calls, strips a token from text, and turns a decoded enrollment
 * answer into a stored configuration. Saving goes in a fixed order: check the answer, protect the
 * token, write the file.
 */
#include "gateway/gatewayhttp.h"

#include "config/config.h"
#include "config/dpapi.h"

namespace qva::gateway {

net::Headers jsonHeaders(std::string_view token) {
  net::Headers headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return headers;
}

std::string hideToken(std::string text, std::string_view token) {
  // An empty token would match at every position, and the loop would insert markers without end.
  if (token.empty()) return text;
  static constexpr std::string_view redacted = "[redacted]";
  // The search resumes behind the marker; otherwise a token such as "red" would be found again
  // inside "[redacted]" forever.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + redacted.size()))
    text.replace(at, token.size(), redacted);
  return text;
}

Result<void> saveEnrollment(const std::string& path, const std::string& fallbackGateway,
                            const EnrolledAnswer& answer) {
  if (answer.practiceId.empty() || answer.token.empty())
    return fail("the gateway's answer has no practiceId or token");
  auto tokenEnc = dpapiEncrypt(answer.token);
  if (!tokenEnc) return fail(wrap(tokenEnc.error(), "encrypt token"));
  const Enrollment enrollment{
      .gateway = answer.gateway.empty() ? fallbackGateway : answer.gateway,
      .practiceId = answer.practiceId,
      .tokenEnc = std::move(*tokenEnc),
      .heartbeatUrl = answer.heartbeatUrl,
  };
  auto written = writeEnrolledConfig(path, enrollment);
  if (!written) return fail(wrap(written.error(), "write config"));
  return {};
}

}  // namespace qva::gateway
