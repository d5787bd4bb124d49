#pragma once
// What every fuzz target of the gateway's answers checks besides not crashing: a refused answer
// quoted in a text stays within its bound, and a redacted answer holds no token value.
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/answers.h"

namespace qva::gateway::fuzz {

inline void checkQuoted(std::string_view body) {
  const std::string quoted = quotedAnswer(std::string(body));
  if (quoted.size() > maxQuotedAnswerBytes + cutMark.size()) std::abort();
  if (body.size() <= maxQuotedAnswerBytes && quoted != body) std::abort();
}

inline void checkRedacted(std::string_view body) {
  auto redacted = redactedAnswer(body);
  if (!redacted) return;
  auto again = json::parse(*redacted);
  if (!again || !again->is_object()) std::abort();
  for (auto it = again->begin(); it != again->end(); ++it) {
    std::string key = it.key();
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (key == "token" && *it != "[redacted]") std::abort();
  }
}

}  // namespace qva::gateway::fuzz
