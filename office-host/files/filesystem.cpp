#include "files/filesystem.h"

#include "base/system.h"

namespace qva::files {

std::chrono::system_clock::time_point fromFileTimeTicks(std::uint64_t ticks) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  using Clock = std::chrono::system_clock;
  constexpr std::uint64_t epoch = 116444736000000000ULL;  // 1970-01-01 in FILETIME ticks
  // In ticks of 100 ns the clock's ends fit easily; one tick inside them so that converting back never
  // rounds past an end.
  constexpr std::int64_t lo = std::chrono::duration_cast<Ticks>(Clock::duration::min()).count() + 1;
  constexpr std::int64_t hi = std::chrono::duration_cast<Ticks>(Clock::duration::max()).count() - 1;
  std::int64_t rel = 0;
  if (ticks >= epoch)
    rel = ticks - epoch > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int64_t>(ticks - epoch);
  else
    rel = epoch - ticks > static_cast<std::uint64_t>(-lo) ? lo : -static_cast<std::int64_t>(epoch - ticks);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ticks(rel)));
}

bool isLinkReparseTag(std::uint32_t tag) { return (tag & 0x20000000u) != 0; }  // the name-surrogate bit

Error pathError(std::string_view op, std::string_view path, std::uint32_t code) {
  return wrap(systemError(code), std::string(op) + " " + std::string(path));
}

}  // namespace qva::files
