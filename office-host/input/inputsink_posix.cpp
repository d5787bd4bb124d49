#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/standins.h"
#include "input/inputrecorder_posix.h"
#include "input/inputsink.h"

namespace qva::input {
namespace {

// Batches kept in memory; the oldest go first, so a development agent left running stays small.
constexpr std::size_t keptBatches = 65536;

struct Recorder {
  std::mutex mu;
  std::deque<std::vector<WinInput>> calls;
  std::uint64_t count = 0;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// Appends the batch as whole lines in one write, so batches from two sessions never interleave.
void appendToLog(std::uint64_t call, std::span<const WinInput> records) {
  auto dir = standInDir();
  if (!dir) return;
  const std::string path = fs::join(*dir, "input-log");
  if (!fs::exists(path)) return;
  std::string text;
  for (std::size_t i = 0; i < records.size(); ++i)
    text += fmt::format("{} {}/{} {}\n", call, i + 1, records.size(), describe(records[i]));
  if (auto f = fs::AppendFile::open(path)) (void)f->write(text);
}

class RecordingSink final : public InputSink {
 public:
  void send(std::span<const WinInput> records) override {
    Recorder& r = recorder();
    std::lock_guard lock(r.mu);
    if (r.calls.size() == keptBatches) r.calls.pop_front();
    r.calls.emplace_back(records.begin(), records.end());
    appendToLog(++r.count, records);
  }
};

}  // namespace

std::unique_ptr<InputSink> systemInputSink() { return std::make_unique<RecordingSink>(); }

std::vector<std::vector<WinInput>> recordedInputs() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  return {r.calls.begin(), r.calls.end()};
}

void clearRecordedInputs() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.calls.clear();
}

}  // namespace qva::input
