#include "base/logbrake.h"

#include <fmt/format.h>

#include "base/logger.h"

namespace qva {

LogBrake::Verdict LogBrake::pass(time_point now) {
  std::lock_guard lock(mu_);
  if (windowStart_ && now - *windowStart_ < period_) {
    if (inWindow_ >= burst_) {
      ++dropped_;
      return {.log = false, .dropped = 0};
    }
  } else {
    windowStart_ = now;
    inWindow_ = 0;
  }
  ++inWindow_;
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  return {.log = true, .dropped = dropped};
}

void LogBrake::line(std::string_view text, time_point now) {
  const Verdict v = pass(now);
  if (!v.log) return;
  if (v.dropped > 0) log::line(droppedLinesNote(text, v.dropped));
  log::line(text);
}

std::string droppedLinesNote(std::string_view line, std::uint64_t dropped) {
  const std::size_t colon = line.find(':');
  const std::string_view area = colon == std::string_view::npos ? std::string_view("log") : line.substr(0, colon);
  return fmt::format("{}: {} similar line(s) not logged", area, dropped);
}

}  // namespace qva
