/*
 * Turns gateway answers into typed results, and refused answers into text fit for an error
 * message. A ticket body is decoded whole, then its server list is converted; a list given as a
 * plain JSON value is first brought into the same entries, so both ways share one conversion. For
 * a refusal, the gateway's own error string wins; otherwise the body is redacted, trimmed and
 * bounded. No state is kept between calls.
 */
#include "gateway/answers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qva {

namespace {

struct TicketAnswer {
  std::string ticket;
  std::vector<IceServerJSON> iceServers;
  template <class V>
  void fields(V& v) {
    v("ticket", ticket);
    v("iceServers", iceServers);
  }
};

struct GatewayError {
  std::string error;
  template <class V>
  void fields(V& v) {
    v("error", error);
  }
};

// An absent key gives no addresses, while a present null gives one empty address. A lone string
// becomes a list of one, and a value that cannot be read as a list of strings gives no addresses
// instead of an error.
std::vector<std::string> iceURLs(const RawJSON& urls) {
  if (!urls.present) return {};
  if (urls.value.is_null()) return {""};
  if (const auto* one = urls.value.get_ptr<const json::Value::string_t*>()) return {*one};
  auto list = json::fromValue<std::vector<std::string>>(urls.value);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// get_ptr yields null for a value of another type, so a missing key and a wrong type both end as
// empty text.
std::string stringMember(const json::Value& entry, std::string_view key) {
  const json::Value* v = json::member(entry, key);
  const auto* s = v ? v->get_ptr<const json::Value::string_t*>() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

std::vector<IceServer> parseICE(const std::vector<IceServerJSON>& iceServers) {
  std::vector<IceServer> out;
  out.reserve(iceServers.size());
  for (const auto& entry : iceServers) {
    IceServer server{.urls = iceURLs(entry.urls)};
    // Username and credential go together: a credential that comes without a username is dropped.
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
      // Without the key, present stays false, which iceURLs tells apart from a null value.
      if (const json::Value* urls = json::member(item, "urls")) entry.urls = {true, *urls};
      entry.username = stringMember(item, "username");
      entry.credential = stringMember(item, "credential");
      entries.push_back(std::move(entry));
    }
  }
  return parseICE(entries);
}

Result<TicketResult> parseTicketAnswer(std::string_view body) {
  auto decoded = gateway::decodeAnswer<TicketAnswer>(body);
  if (!decoded) return fail(decoded.error());
  return TicketResult{std::move(decoded->ticket), parseICE(decoded->iceServers)};
}

namespace gateway {

Error withoutQuotedInput(const Error& err) {
  std::string message = err.message();
  const auto at = message.find("; last read: ");
  // An error without the marker is handed back as it is; a shortened one is rebuilt from its text
  // alone.
  if (at == std::string::npos) return err;
  message.resize(at);
  return Error(std::move(message));
}

std::string quotedAnswer(std::string text) {
  if (text.size() <= maxQuotedAnswerBytes) return text;
  // With 511 ASCII bytes and then a three-byte character, byte 512 is a continuation byte, so end
  // steps back to 511 and the character is left out whole. Had the character ended at byte 511,
  // end would stay at 512.
  std::size_t end = maxQuotedAnswerBytes;
  // Back to the start of the character the bound falls in (continuation bytes are 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += cutMark;
  return text;
}

std::optional<std::string> redactedAnswer(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Keys match their fields without regard to case, so "Token" would be read as the token too.
  const auto isTokenKey = [](std::string_view key) {
    constexpr std::string_view token = "token";
    // The lengths are compared first, so std::equal cannot read past the end of token.
    return key.size() == token.size() && std::equal(key.begin(), key.end(), token.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  bool found = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!isTokenKey(it.key())) continue;
    // The value is replaced whatever its type, and the loop goes on, since "token" and "Token" can
    // stand in the same object.
    it.value() = "[redacted]";
    found = true;
  }
  if (!found) return std::nullopt;
  return json::dump(*parsed);
}

std::string refusalText(int status, std::string_view body) {
  // The gateway's own words reach the technician as they are.
  if (auto said = json::decode<GatewayError>(body); said && !said->error.empty()) return said->error;
  // Redaction needs the whole body: an object cut at the bound would no longer parse, and its
  // token would go unnoticed.
  return fmt::format("HTTP {}: {}", status, quotedAnswer(redactedAnswer(body).value_or(trimSpace(body))));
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

// The helpers return the byte width of one space, or 0 when there is none or the text is empty,
// which ends each loop. U+3000, for example, takes three bytes off in one pass.
std::string trimSpace(std::string_view text) {
  while (auto n = spaceAtFront(text)) text.remove_prefix(n);
  while (auto n = spaceAtBack(text)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace gateway
}  // namespace qva
