// libFuzzer target: what a gateway can answer to a ticket request. A 200 answer goes through the
// ticket parser; any answer may be quoted in a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/answers.h"
#include "gateway/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto ticket = qva::parseTicketAnswer(body)) {
    for (const auto& server : ticket->ice)
      if (server.username.empty() && !server.credential.empty()) std::abort();  // no credential without a user
  }
  if (auto raw = qva::json::parse(body)) (void)qva::parseICE(*raw);
  qva::gateway::fuzz::checkQuoted(body);
  return 0;
}
