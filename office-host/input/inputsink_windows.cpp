#include <windows.h>

#include <algorithm>

#include "input/inputsink.h"

namespace qva::input {
namespace {

// Batches are one or two records; a fixed buffer keeps the hot path free of allocation.
constexpr std::size_t batchMax = 8;

class SendInputSink final : public InputSink {
 public:
  void send(std::span<const WinInput> records) override {
    while (!records.empty()) {
      INPUT batch[batchMax];
      const std::size_t n = std::min(records.size(), batchMax);
      toSystemInputs(records.first(n), batch);
      // The result is ignored on purpose: a refusal (another desktop in front, a higher-integrity
      // window) has no remedy here, and the viewer sees what happened on the screen.
      (void)SendInput(static_cast<UINT>(n), batch, sizeof(INPUT));
      records = records.subspan(n);
    }
  }
};

}  // namespace

std::unique_ptr<InputSink> systemInputSink() { return std::make_unique<SendInputSink>(); }

}  // namespace qva::input
