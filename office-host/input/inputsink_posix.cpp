#include <algorithm>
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

// The pixel of a desktop axis at `origin` of `size` pixels whose absolute coordinate (absoluteCoordinate
// in mousemap.cpp: truncate(pixel * 65535 / (size - 1))) is `a`: the smallest whole pixel that maps
// there, which is the one every whole pixel maps back to.
int pixelOf(std::int32_t a, int origin, int size) {
  if (size <= 1) return origin;
  const std::int64_t clamped = std::clamp<std::int64_t>(a, 0, 65535);
  return origin + static_cast<int>((clamped * (size - 1) + 65534) / 65535);
}

class RecordingSink final : public InputSink {
 public:
  RecordingSink(std::unique_ptr<Displays> displays, InjectedPointer& pointer)
      : displays_(std::move(displays)), pointer_(pointer) {}

  void send(std::span<const WinInput> records) override {
    {
      Recorder& r = recorder();
      std::lock_guard lock(r.mu);
      if (r.calls.size() == keptBatches) r.calls.pop_front();
      r.calls.emplace_back(records.begin(), records.end());
      appendToLog(++r.count, records);
    }
    // The displays are read once a batch, and only for a batch with a pointer move.
    std::optional<PointerSpace> space;
    for (const WinInput& record : records) {
      if (record.inputType != inputMouse || !(record.mi.dwFlags & mouseAbsolute)) continue;
      if (!space) space = pointerSpace(0, *displays_);
      if (auto p = injectedPosition(record, *space)) pointer_.set(*p);
    }
  }

 private:
  std::unique_ptr<Displays> displays_;
  InjectedPointer& pointer_;
};

}  // namespace

std::optional<PointerPosition> injectedPosition(const WinInput& record, const PointerSpace& space) {
  if (record.inputType != inputMouse) return std::nullopt;
  const std::uint32_t flags = record.mi.dwFlags;
  if (!(flags & mouseMove) || !(flags & mouseAbsolute)) return std::nullopt;
  const Rect& area = (flags & mouseVirtualDesk) ? space.desktop : space.display;
  return PointerPosition{pixelOf(record.mi.dx, area.x, area.w), pixelOf(record.mi.dy, area.y, area.h)};
}

std::unique_ptr<InputSink> newRecordingSink(std::unique_ptr<Displays> displays, InjectedPointer& pointer) {
  return std::make_unique<RecordingSink>(std::move(displays), pointer);
}

std::unique_ptr<InputSink> systemInputSink() { return newRecordingSink(systemDisplays(), injectedPointer()); }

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
