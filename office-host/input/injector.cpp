#include "input/injector.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/logger.h"
#include "input/keymap.h"
#include "input/mousemap.h"

namespace qva::input {
namespace {

struct UnmappedKeys {
  std::mutex mu;
  std::unordered_set<std::string> names;
  bool full = false;  // the "no more are reported" line has been logged
};

UnmappedKeys& unmappedKeys() {
  static UnmappedKeys keys;
  return keys;
}

// Windows counts a positive amount as a turn away from the user; the viewer's positive dy is towards.
// The amount is passed unscaled (120 is one notch), held at the 32-bit ends rather than wrapped.
std::uint32_t wheelData(double dy) { return static_cast<std::uint32_t>(truncateToInt32(-dy)); }

std::uint32_t buttonFlag(std::int64_t b, bool down) {
  switch (b) {
    case 1: return down ? mouseMiddleDown : mouseMiddleUp;
    case 2: return down ? mouseRightDown : mouseRightUp;
    default: return down ? mouseLeftDown : mouseLeftUp;
  }
}

void injectKey(const std::string& code, bool down, InputSink& sink) {
  const std::uint16_t vk = codeToVK(code);
  if (vk == 0) {
    noteUnmappedKey(code);
    return;
  }
  std::uint32_t flags = down ? 0 : keyUp;
  if (isExtendedKey(code)) flags |= keyExtended;
  const WinInput record = keyRecord(vk, flags);
  sink.send({&record, 1});
}

}  // namespace

Result<InputEvent> parseInputEvent(std::string_view text) { return json::decode<InputEvent>(text); }

void injectInput(const InputEvent& event, int display, Displays& displays, InputSink& sink) {
  const std::string& t = event.T;
  if (t == "mm") {
    const WinInput move = mouseEventDisplay(mouseMove, display, event.X, event.Y, displays);
    sink.send({&move, 1});
  } else if (t == "md" || t == "mu") {
    // Move first, then press or release at the same place, in one call so nothing comes between.
    // The displays are read once, so both records land on the same pixel.
    const PointerSpace space = pointerSpace(display, displays);
    const std::array<WinInput, 2> records{mouseEventIn(mouseMove, space, event.X, event.Y),
                                          mouseEventIn(buttonFlag(event.B, t == "md"), space, event.X, event.Y)};
    sink.send(records);
  } else if (t == "w") {
    const WinInput wheel = mouseRecord(0, 0, wheelData(event.DY), mouseWheel);
    sink.send({&wheel, 1});
  } else if (t == "kd" || t == "ku") {
    injectKey(event.Code, t == "kd", sink);
  }
}

void noteUnmappedKey(std::string_view code) {
  if (code.empty() || code == "Unidentified" || code.size() > maxReportedKeyName) return;
  UnmappedKeys& keys = unmappedKeys();
  bool report = false, reportFull = false;
  {
    std::lock_guard lock(keys.mu);
    if (keys.names.size() < maxReportedKeys) {
      report = keys.names.emplace(code).second;
    } else if (!keys.full && !keys.names.contains(std::string(code))) {
      keys.full = reportFull = true;
    }
  }
  // Logged outside the lock: a slow log destination must not hold up other sessions' keys.
  if (report) log::printf("input: key {} has no Windows equivalent here; ignored", quote(code));
  if (reportFull) log::printf("input: more than {} unmappable key names; no more are reported", maxReportedKeys);
}

void forgetUnmappedKeys() {
  UnmappedKeys& keys = unmappedKeys();
  std::lock_guard lock(keys.mu);
  keys.names.clear();
  keys.full = false;
}

}  // namespace qva::input
