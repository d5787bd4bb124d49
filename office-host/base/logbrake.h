#pragma once
// A brake on log lines that someone outside can trigger at will (a viewer repeating a request): at most
// `burst` lines of a kind per period (one by default), and when the next one may go out, one line
// before it saying how many were held back. Lines nobody outside can provoke do not need it. A burst
// above one suits lines that normal use also writes several of in a row (a file saved per upload).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qva {

class LogBrake {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // About one line a second: enough to see that something repeats, too few to rotate a log.
  static constexpr std::chrono::seconds defaultPeriod{1};

  explicit LogBrake(std::chrono::nanoseconds period = defaultPeriod, std::uint64_t burst = 1)
      : period_(period), burst_(burst == 0 ? 1 : burst) {}

  struct Verdict {
    bool log = false;          // this line may go out
    std::uint64_t dropped = 0;  // lines held back since the last one that went out
  };
  // Whether a line may go out at `now`. Thread-safe.
  Verdict pass(time_point now);

  // Logs `line` if the brake lets it pass, after a line "<area>: <n> similar line(s) not logged" when
  // lines were held back; <area> is the text of `line` before its first colon.
  void line(std::string_view line, time_point now);

 private:
  std::mutex mu_;
  const std::chrono::nanoseconds period_;
  const std::uint64_t burst_;
  std::optional<time_point> windowStart_;  // the first line of the current period
  std::uint64_t inWindow_ = 0;             // lines let through since then
  std::uint64_t dropped_ = 0;
};

// "<area>: <n> similar line(s) not logged", the area taken from `line` up to its first colon.
std::string droppedLinesNote(std::string_view line, std::uint64_t dropped);

}  // namespace qva
