/*
 * Holds the logic that needs no platform call of its own: turning file times into clock times,
 * telling links by their tag, wording path errors, and guarding another file system. Each call on
 * the guard passes through allowed() and reaches the inner file system only when that agrees. The
 * answer is worked out anew for every call, so a change of identity on the thread counts from the
 * next call on. A refusal is built by pathError with accessDeniedCode(), so callers can treat it
 * like one from the system.
 */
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
  // Comparing first keeps the unsigned subtraction from wrapping. For example, epoch + 10'000'000
  // gives rel 10'000'000, one second into 1970; with a nanosecond clock, ticks 0 lies further back
  // than lo and becomes lo.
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

// Only a reference to inner is kept, so inner must outlive this object.
AgentLocalOnly::AgentLocalOnly(FileSystem& inner, std::function<bool()> actingAsUser,
                               std::function<bool(const std::string&)> isLocal)
    : inner_(inner), actingAsUser_(std::move(actingAsUser)), isLocal_(std::move(isLocal)) {}

Result<void> AgentLocalOnly::allowed(std::string_view op, const std::string& path) {
  // Identity is asked first; while acting as the user, the path is not examined at all.
  if (actingAsUser_() || isLocal_(path)) return {};
  return fail(pathError(op, path, accessDeniedCode()));
}

Result<FileInfo> AgentLocalOnly::stat(const std::string& path) {
  if (auto ok = allowed("stat", path); !ok) return fail(ok.error());
  return inner_.stat(path);
}
Result<std::vector<std::string>> AgentLocalOnly::readDir(const std::string& path) {
  // The operation is named "open", as the platform versions name it when the folder cannot be
  // opened.
  if (auto ok = allowed("open", path); !ok) return fail(ok.error());
  return inner_.readDir(path);
}
Result<void> AgentLocalOnly::makeDir(const std::string& path) {
  if (auto ok = allowed("mkdir", path); !ok) return ok;
  return inner_.makeDir(path);
}
Result<void> AgentLocalOnly::createNew(const std::string& path, std::string_view data) {
  if (auto ok = allowed("open", path); !ok) return ok;
  return inner_.createNew(path, data);
}
Result<void> AgentLocalOnly::remove(const std::string& path) {
  if (auto ok = allowed("remove", path); !ok) return ok;
  return inner_.remove(path);
}
Result<std::unique_ptr<ReadFile>> AgentLocalOnly::openRead(const std::string& path) {
  if (auto ok = allowed("open", path); !ok) return fail(ok.error());
  return inner_.openRead(path);
}
std::optional<std::int64_t> AgentLocalOnly::diskFree(const std::string& path) {
  // There is no error to return here, so a refusal looks the same as an unknown amount.
  if (!allowed("stat", path)) return std::nullopt;
  return inner_.diskFree(path);
}

}  // namespace qva::files
