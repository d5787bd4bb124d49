/*
 * Checks and joins request headers for the shim, and removes their values from texts. joinHeaders
 * stops at the first bad name or value, so a caller gets either the whole block or an error.
 * redactHeaderValues works on its own copy of the text and does not ask whether the headers are
 * valid.
 */
#include "net/headers.h"

#include <algorithm>
#include <string_view>

namespace qva::net {

namespace {

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

bool validValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control character.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement is not searched again. The text
  // to find must not be empty, or the loop would never end; the callers' minimum lengths see to
  // that.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Shorter values ("1", "gzip") would only garble texts; a secret is longer than this.
constexpr std::size_t kShortestRedactedValue = 4;
// Words inside a value ("Bearer <token>") are redacted from this length on.
constexpr std::size_t kShortestRedactedWord = 8;

}  // namespace

Result<std::string> joinHeaders(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!validName(name)) return fail("invalid header field name \"" + name + "\"");
    if (!validValue(value)) return fail("invalid header field value for \"" + name + "\"");
    out.append(name).append(": ").append(value).push_back('\n');
  }
  return out;
}

std::string redactHeaderValues(std::string text, const Headers& headers) {
  static constexpr std::string_view kRedacted = "[redacted]";
  for (const auto& [name, value] : headers) {
    // The whole value goes first: with words first, "Bearer tok-123456789" would no longer match
    // and "Bearer [redacted]" would be left.
    if (value.size() >= kShortestRedactedValue) replaceAll(text, value, kRedacted);
    std::string_view rest = value;
    while (!rest.empty()) {
      auto start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto word = rest.substr(0, rest.find_first_of(" \t"));
      if (word.size() >= kShortestRedactedWord) replaceAll(text, word, kRedacted);
      rest.remove_prefix(word.size());
    }
  }
  return text;
}

}  // namespace qva::net
