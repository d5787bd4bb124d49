#include "desktop/sasrequest.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "desktop/statefiles.h"

namespace qva {

// A result is "ok" or an error's text; anything longer is no answer of the service's.
constexpr std::int64_t sasResultMax = 64 << 10;

std::string sasRequestFile(const std::string& stateDir) { return fs::join(stateDir, "sas-request"); }
std::string sasResultFile(const std::string& stateDir) { return fs::join(stateDir, "sas-result"); }

Result<void> requestSAS(const std::string& stateDir, std::chrono::nanoseconds wait, Clock& clock, std::stop_token stop) {
  if (auto made = makeStateDir(stateDir); !made) return fail(wrap(made.error(), "prepare the request"));
  const std::string request = sasRequestFile(stateDir), result = sasResultFile(stateDir);
  // A result left from a request that timed out must not answer this one.
  (void)fs::removeFile(result);
  const std::string when = formatRFC3339Nano(toUTC(std::chrono::system_clock::now()));
  if (auto written = writeStateFile(request, when); !written) return fail(wrap(written.error(), "ask the service"));

  const auto deadline = clock.now() + std::chrono::duration_cast<Clock::time_point::duration>(wait);
  for (;;) {
    if (auto text = fs::readFile(result, sasResultMax)) {
      (void)fs::removeFile(result);
      const std::string_view answer = trimSpace(*text);
      if (answer.empty() || answer == "ok") return {};
      return fail(std::string(answer));
    }
    const auto now = clock.now();
    if (now >= deadline) break;
    if (!clock.sleepUntil(std::min(now + sasPollInterval, deadline), stop)) {
      (void)fs::removeFile(request);
      return fail("stopped");
    }
  }
  (void)fs::removeFile(request);
  return fail(std::string(sasNoAnswer));
}

namespace {

std::mutex claimsMu;
std::set<std::string> claimed;  // state folders whose pair is in use

}  // namespace

SasFilesClaim SasFilesClaim::take(const std::string& stateDir) {
  std::lock_guard lock(claimsMu);
  if (stateDir.empty() || !claimed.insert(stateDir).second) return SasFilesClaim(std::string());
  return SasFilesClaim(stateDir);
}

SasFilesClaim::~SasFilesClaim() {
  if (dir_.empty()) return;
  std::lock_guard lock(claimsMu);
  claimed.erase(dir_);
}

std::string sasReply(const Result<void>& outcome) {
  json::Value reply = {{"t", "sas-result"}, {"ok", outcome.has_value()}};
  if (!outcome) reply["message"] = outcome.error().message();
  return json::dump(reply);
}

static void logOutcome(const Result<void>& outcome) {
  if (outcome) {
    log::line("session: Ctrl+Alt+Delete raised by the service");
  } else {
    log::printf("session: Ctrl+Alt+Delete failed: {}", outcome.error().message());
  }
}

SasRelay::SasRelay(std::string stateDir, Reply reply, Clock& clock)
    : stateDir_(std::move(stateDir)), reply_(std::move(reply)), clock_(clock) {}

SasRelay::~SasRelay() { stop(); }

void SasRelay::request() {
  Result<void> refused;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    SasFilesClaim claim = SasFilesClaim::take(stateDir_);
    if (claim) {
      // The last task, if any, gave up its claim: at most its reply is still on the way.
      if (task_.joinable()) task_.join();
      task_ = std::jthread([this, claim = std::move(claim)](std::stop_token stop) mutable {
        run(std::move(claim), std::move(stop));
      });
      return;
    }
    refused = fail(std::string(sasBusy));
  }
  // A viewer can send `sas` as fast as it likes: its refusals go through this relay's brake. Answers
  // of the service come at most at the service's pace, one a second.
  refusedLines_.line(fmt::format("session: Ctrl+Alt+Delete failed: {}", refused.error().message()), clock_.now());
  if (reply_) reply_(sasReply(refused));
}

void SasRelay::run(SasFilesClaim claim, std::stop_token stop) {
  Result<void> outcome;
  {
    // The files are free again before the reply goes out: a viewer may ask again as soon as it has it.
    const SasFilesClaim held = std::move(claim);
    outcome = requestSAS(stateDir_, sasWait, clock_, stop);
  }
  if (stop.stop_requested()) return;
  logOutcome(outcome);
  if (reply_) reply_(sasReply(outcome));
}

void SasRelay::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

}  // namespace qva
