/*
 * Skips a pass only above limit_ queued bytes and counts skips silently until logEvery has passed
 * since the last line, then reports the count and zeroes it.
 */
#include "session/backlog.h"

#include <fmt/format.h>

namespace qva {

FrameBacklog::Decision FrameBacklog::skip(std::uint64_t buffered, time_point now) {
  if (buffered <= limit_) return {};
  ++skipped_;
  if (lastLog_ && now - *lastLog_ < logEvery) return {.skip = true};
  lastLog_ = now;
  std::string line = fmt::format(
      "session: connection cannot keep up ({} KB queued) \u2014 dropped {} frame(s) to keep the mouse and keyboard "
      "responsive",
      buffered / 1024, skipped_);
  skipped_ = 0;
  return {.skip = true, .line = std::move(line)};
}

}  // namespace qva
