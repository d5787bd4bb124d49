#include "gateway/gatewayhttp.h"

#include <algorithm>
#include <array>

#include "config/config.h"
#include "config/dpapi.h"

namespace qva::gateway {

net::Headers jsonHeaders(std::string_view token) {
  net::Headers headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return headers;
}

std::string hideToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  static constexpr std::string_view redacted = "[redacted]";
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + redacted.size()))
    text.replace(at, token.size(), redacted);
  return text;
}

std::optional<std::string> redactedAnswer(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Keys match their fields without regard to case, so "Token" would be read as the token too.
  const auto isTokenKey = [](std::string_view key) {
    constexpr std::string_view token = "token";
    return key.size() == token.size() && std::equal(key.begin(), key.end(), token.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  bool found = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!isTokenKey(it.key())) continue;
    it.value() = "[redacted]";
    found = true;
  }
  if (!found) return std::nullopt;
  return json::dump(*parsed);
}

Error withoutQuotedInput(const Error& err) {
  std::string message = err.message();
  const auto at = message.find("; last read: ");
  if (at == std::string::npos) return err;
  message.resize(at);
  return Error(std::move(message));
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

namespace {

// The UTF-8 forms of the white-space code points above ASCII.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};
constexpr std::string_view asciiSpaces = " \t\n\v\f\r";

std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpaces.find(s.front()) != std::string_view::npos) return 1;
  for (auto sp : unicodeSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

std::size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpaces.find(s.back()) != std::string_view::npos) return 1;
  for (auto sp : unicodeSpaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  while (auto n = spaceAtFront(text)) text.remove_prefix(n);
  while (auto n = spaceAtBack(text)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace qva::gateway
