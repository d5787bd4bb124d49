#pragma once
// Back-pressure on the screen channel: a capture pass is skipped while the channel holds more than
// `limit` bytes unsent, so that input and control, which share the connection, stay responsive.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qva {

class FrameBacklog {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // About a second of frames on a slow link: more queued means input and control wait behind them.
  static constexpr std::uint64_t defaultLimit = 131072;
  // A link that stays slow is reported twice a minute, not ten times a second.
  static constexpr std::chrono::seconds logEvery{30};

  struct Decision {
    bool skip = false;
    std::string line;  // to log when not empty
  };

  // Whether to skip the pass with `buffered` bytes queued. The first skip is reported at once, later
  // ones at most every 30 seconds, with the number of passes skipped since the last report.
  Decision skip(std::uint64_t buffered, time_point now);

 private:
  std::uint64_t limit_ = defaultLimit;
  int skipped_ = 0;
  std::optional<time_point> lastLog_;
};

}  // namespace qva
