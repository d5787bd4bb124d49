#pragma once
// Pieces shared by the gateway calls: headers, the answer bound, and the rules that keep secrets
// (the bearer token, tickets, relay credentials) out of error texts.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "gateway/answers.h"
#include "net/headers.h"

namespace qva::gateway {

// Every answer the gateway gives is a small JSON object; anything larger is refused unread
// rather than held in memory.
inline constexpr std::size_t maxAnswerBytes = 1 << 20;

// Content-Type: application/json, then Authorization: Bearer <token> when a token is given.
net::Headers jsonHeaders(std::string_view token = {});

// The text with every occurrence of the token replaced by "[redacted]" (the gateway could echo it).
std::string hideToken(std::string text, std::string_view token);

// Protects the token and writes a fresh config.json ("encrypt token: %w", "write config: %w"). An
// answer without a practice id or a token is refused before anything is written, since the file
// would never load.
Result<void> saveEnrollment(const std::string& path, const std::string& fallbackGateway,
                            const EnrolledAnswer& answer);

}  // namespace qva::gateway
