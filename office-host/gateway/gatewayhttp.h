#pragma once
// Pieces shared by the gateway calls: headers, the answer bound, and the rules that keep secrets
// (the bearer token, tickets, relay credentials) out of error texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "net/headers.h"

namespace qva::gateway {

// Every answer the gateway gives is a small JSON object; anything larger is refused unread
// rather than held in memory.
inline constexpr std::size_t maxAnswerBytes = 1 << 20;

// Content-Type: application/json, then Authorization: Bearer <token> when a token is given.
net::Headers jsonHeaders(std::string_view token = {});

// The text with every occurrence of the token replaced by "[redacted]" (the gateway could echo it).
std::string hideToken(std::string text, std::string_view token);

// A refused answer that is a JSON object with a "token" key (in any case), written compactly with
// every such value replaced by "[redacted]"; nullopt for any other answer, which is shown as it
// came. A token that a gateway issues with a status other than 200 must not be printed, and the
// raw text could hold it in escaped forms that no search would find.
std::optional<std::string> redactedAnswer(std::string_view answer);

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

// What a 200 answer of /agent/enroll or /agent/provision gives the configuration.
struct EnrolledAnswer {
  std::string gateway;  // may be empty: then the gateway the call went to
  std::string practiceId;
  std::string token;    // plain: protected before it is written
  std::string heartbeatUrl;
};

// Protects the token and writes a fresh config.json ("encrypt token: %w", "write config: %w"). An
// answer without a practice id or a token is refused before anything is written, since the file
// would never load.
Result<void> saveEnrollment(const std::string& path, const std::string& fallbackGateway,
                            const EnrolledAnswer& answer);

// White space removed from both ends, Unicode spaces included.
std::string trimSpace(std::string_view text);

}  // namespace qva::gateway
