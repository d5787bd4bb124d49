// libFuzzer target: what a gateway can answer to the Technician-Mode calls: the records of sign-in,
// practice name and provisioning, and the text of a refusal. The first byte picks the status of a
// refusal (0: 200).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/answers.h"
#include "gateway/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = data[0] == 0 ? 200 : 300 + data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using qva::gateway::decodeAnswer;
  if (status == 200) {
    (void)decodeAnswer<qva::ProvisionAnswer>(body);
    (void)decodeAnswer<qva::TechLoginAnswer>(body);
    (void)decodeAnswer<qva::PracticeNameAnswer>(body);
    return 0;
  }
  const std::string text = qva::gateway::refusalText(status, body);
  // Either the gateway's own words, or the status with at most a bounded quote of the body.
  const std::string prefix = "HTTP " + std::to_string(status) + ": ";
  if (text.starts_with(prefix) &&
      text.size() > prefix.size() + qva::gateway::maxQuotedAnswerBytes + qva::gateway::cutMark.size()) {
    auto said = qva::json::parse(body);
    if (!said || !said->is_object()) std::abort();
  }
  qva::gateway::fuzz::checkRedacted(body);
  return 0;
}
