// libFuzzer target: what a gateway can answer to an enrollment: the 200 answer's record, and the
// redacted, bounded quote of a refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/answers.h"
#include "gateway/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)qva::gateway::decodeAnswer<qva::EnrolledAnswer>(body);
  qva::gateway::fuzz::checkRedacted(body);
  qva::gateway::fuzz::checkQuoted(body);
  return 0;
}
