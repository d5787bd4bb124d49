#include "service/supervisor.h"

#include <algorithm>

#include "base/format.h"
#include "base/logger.h"
#include "desktop/consoleuser.h"
#include "desktop/inputdesktop.h"
#include "desktop/exitmarker.h"
#include "desktop/statefiles.h"

namespace qva {

std::chrono::seconds RespawnGate::exited(std::chrono::nanoseconds lived, Clock::time_point now) {
  if (lived >= quickDeathBound) {
    reset();
    return std::chrono::seconds::zero();
  }
  ++quick_;
  if (quick_ <= quickDeathsFree) {
    notBefore_.reset();
    return std::chrono::seconds::zero();
  }
  // 2 s for the fourth, doubling; the shift stops at 6 (64 s), which the cap brings to 60 s.
  const int shift = std::min(quick_ - quickDeathsFree, 6);
  const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(std::int64_t{1} << shift), respawnWaitMax);
  notBefore_ = now + wait;
  return wait;
}

void AgentProc::stop() {
  if (!handle) return;
  handle->terminate();
  (void)handle->waitEnded(agentEndWait);
  handle.reset();
}

bool Supervisor::ensureAgent() {
  if (hostExited(seams_.stateDir)) {
    std::lock_guard lock(mu_);
    dropAgent();
    gate_.reset();
    if (!exited_) {
      log::line(
          "service: exited from the tray at the office -- no agent until Start menu > Quelmar Veraduz Azirer, or a "
          "restart");
      exited_ = true;
    }
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (exited_) {
      log::line("service: turned back on -- starting an agent");
      exited_ = false;
    }
  }

  const auto console = seams_.sessions.activeConsoleSession();
  if (!console) {
    std::lock_guard lock(mu_);
    if (agent_) {
      log::printf("service: no console session \u2014 stopping agent (pid {})", agent_->pid);
      dropAgent();
    }
    return false;
  }
  const std::uint32_t session = *console;
  const bool userPresent = seams_.sessions.userPresent(session);

  std::lock_guard lock(mu_);
  const auto now = seams_.clock.now();
  if (agent_) {
    const bool alive = agent_->alive();
    if (alive && agent_->session == session && agent_->preLogon == !userPresent) return true;
    if (alive) {
      if (agent_->session == session) {
        log::line("service: desktop mode changed (login/logout) \u2014 restarting agent");
      } else {
        log::printf("service: session {} -> {} \u2014 restarting agent", agent_->session, session);
      }
    } else {
      const auto lived = now - agent_->started;
      const auto wait = gate_.exited(lived, now);
      if (wait == std::chrono::seconds::zero()) {
        log::line("service: agent gone \u2014 starting one on the desktop now in front");
      } else {
        log::printf(
            "service: agent exited after {}, {} times in a row soon after starting \u2014 waiting {} before "
            "starting another",
            formatDuration(std::chrono::round<std::chrono::milliseconds>(lived)), gate_.quick(),
            formatDuration(wait));
      }
    }
    dropAgent();
  }

  if (gate_.holds(now)) return true;

  std::string desktop(userPresent ? normalDesktop : logonDesktop);
  // The record is taken only for a launch: while the gate holds launches back it stays.
  if (const std::string recorded = readDesktopState(seams_.stateDir); !recorded.empty()) {
    clearDesktopState(seams_.stateDir);
    if (sameDesktop(recorded, logonDesktop)) desktop = logonDesktop;
  }

  // The flag follows the user token alone: an agent sent to the logon desktop by the record while
  // somebody is signed in is no pre-logon agent.
  const bool preLogon = !userPresent;
  auto launched = seams_.launcher.launch(session, desktop, seams_.cfgPath, preLogon);
  if (!launched) {
    log::printf("service: spawn agent (prelogon={}) in session {}: {}", preLogon, session, launched.error().message());
    return true;
  }
  agent_ = std::move(*launched);
  log::printf("service: agent started (pid {}, session {}, prelogon={})", agent_->pid, agent_->session,
              agent_->preLogon);
  return true;
}

bool Supervisor::isExited() {
  std::lock_guard lock(mu_);
  return exited_;
}

void Supervisor::stopAgent() {
  std::lock_guard lock(mu_);
  dropAgent();
}

void Supervisor::dropAgent() {
  if (!agent_) return;
  agent_->stop();
  agent_.reset();
}

std::optional<std::uint32_t> Supervisor::agentPidForTesting() {
  std::lock_guard lock(mu_);
  if (!agent_) return std::nullopt;
  return agent_->pid;
}

RespawnGate Supervisor::gateForTesting() {
  std::lock_guard lock(mu_);
  return gate_;
}

namespace {

// Always in quotes, as the agent's reader expects; quoteWindowsArgument leaves plain values bare, and a
// bare value's only hazard inside quotes is a trailing backslash, doubled here.
std::string quoted(std::string_view value) {
  std::string q = quoteWindowsArgument(value);
  if (q.starts_with('"')) return q;
  std::size_t trailing = 0;
  while (trailing < q.size() && q[q.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + q + std::string(trailing, '\\') + "\"";
}

}  // namespace

std::string agentCommandLine(std::string_view exe, std::string_view cfgPath, std::string_view desktop, bool preLogon) {
  // The program's own name is read without escapes, up to the next quote; a path holds no quotes.
  std::string line = "\"" + std::string(exe) + "\" --config " + quoted(cfgPath) + " --desktop " + quoted(desktop);
  if (preLogon) line += " --prelogon";
  return line;
}

}  // namespace qva
