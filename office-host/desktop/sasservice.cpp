/*
 * Handles at most one request per call and keeps nothing in memory between calls.
 * serviceHandleSASRequest takes the request file away before it judges or acts on it, so one
 * request cannot lead to a second press. Only a fresh one reaches sendSAS, which may change the
 * policy, and the text of its outcome becomes the result file.
 */
#include "desktop/sasservice.h"

#include "base/fs.h"
#include "base/timefmt.h"
#include "desktop/sasrequest.h"
#include "desktop/statefiles.h"

namespace qva {

namespace {
constexpr std::uint32_t allowServices = 1, allowBoth = 3, allowEaseOfAccess = 2;
// The request holds one time stamp; anything longer is not one.
constexpr std::int64_t sasRequestMax = 256;
}  // namespace

bool sasPolicyAllowsServices(SasPolicy& policy) {
  auto value = policy.read();
  return value && *value && (**value == allowServices || **value == allowBoth);
}

Result<void> enableSASPolicy(SasPolicy& policy) {
  auto key = policy.openForWrite();
  if (!key) return fail(wrap(key.error(), "open policy key"));
  auto current = policy.read();
  const std::uint32_t value = current && *current ? **current : 0;
  // 2 becomes 3, so Ease of Access keeps its permission; 0, an unknown 7 or an unreadable value
  // becomes 1.
  const std::uint32_t wanted = value == allowEaseOfAccess || value == allowBoth ? allowBoth : allowServices;
  if (auto set = (*key)->set(wanted); !set) return fail(wrap(set.error(), "set SoftwareSASGeneration"));
  return {};
}

Result<void> sendSAS(SasPolicy& policy, SasSender& sender) {
  // Looked up first, so a computer without SendSAS keeps its policy unchanged.
  if (auto found = sender.find(); !found) return fail(wrap(found.error(), "this version of Windows has no SendSAS"));
  if (!sasPolicyAllowsServices(policy)) {
    if (auto enabled = enableSASPolicy(policy); !enabled) {
      return fail(wrap(enabled.error(), "Ctrl+Alt+Delete is disabled by policy on this computer and could not be enabled"));
    }
    // Read again because a write that succeeded may still have no effect, as when a domain policy
    // puts the old value back.
    if (!sasPolicyAllowsServices(policy)) {
      return fail(
          "Ctrl+Alt+Delete is disabled by policy on this computer (SoftwareSASGeneration), possibly enforced by a "
          "domain policy");
    }
  }
  sender.send();
  return {};
}

SasServiceStep serviceHandleSASRequest(const std::string& stateDir, SasPolicy& policy, SasSender& sender,
                                       std::chrono::system_clock::time_point now) {
  const std::string request = sasRequestFile(stateDir);
  if (!fs::exists(request)) return SasServiceStep::none;
  auto text = fs::readFile(request, sasRequestMax);
  // A failed removal counts only while the file is still there.
  if (auto removed = fs::removeFile(request); !removed && fs::exists(request)) return SasServiceStep::stuck;
  // The agent waits five seconds and then removes its request; an older one (or one whose time cannot be
  // read, or lies far ahead after a clock change) has nobody waiting for it.
  Result<std::chrono::system_clock::time_point> when = fail(Error("unreadable"));
  if (text) when = parseRFC3339(trimSpace(*text));
  // Both limits let exactly 10 s pass. The first test must stay first: *when may be read only when
  // there is a time.
  if (!when || now - *when > sasRequestMaxAge || *when - now > sasRequestMaxAge) return SasServiceStep::stale;

  auto sent = sendSAS(policy, sender);
  const std::string outcome = sent ? "ok" : sent.error().message();
  if (makeStateDir(stateDir)) (void)writeStateFile(sasResultFile(stateDir), outcome);
  return SasServiceStep::answered;
}

}  // namespace qva
