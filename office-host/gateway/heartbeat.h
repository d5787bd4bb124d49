#pragma once
// Heartbeats: the small POST that tells the gateway this computer is present, and the agent's loop
// that sends one every 30 seconds.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "config/config.h"
#include "gateway/seams.h"

namespace qva {

// How often the gateway hears from the agent, and so how soon it notices one gone.
inline constexpr std::chrono::seconds heartbeatPeriod{30};

// A gateway that accepts the connection and never answers must not hold the loop past its next tick:
// half the period bounds every heartbeat well inside it, and still leaves a slow link or proxy plenty
// of time for its TLS handshake and the small exchange.
inline constexpr std::chrono::seconds heartbeatTimeout{15};

// One heartbeat. Transport errors come back unchanged; a status of 400 or above is "heartbeat HTTP <status>".
// The answer's body is not read.
// The token goes only to an https address.
Result<void> postHeartbeat(const Config& config, std::optional<bool> tunnelOnline, bool desktopSession, bool exited,
                           const GatewaySeams& seams = {});

// The agent's loop: the first heartbeat 30 seconds after the start, then one per tick, with
// tunnel.online = connected(). Ticks that fall due while one is being sent are not queued: one
// catch-up is sent at once. A failure is logged as "heartbeat: <error>" unless it repeats the
// last one logged since the last success. Returns when stop is requested.
void heartbeatLoop(Config config, std::function<bool()> connected, std::stop_token stop,
                   Clock& clock = steadyClock(), const GatewaySeams& seams = {});

}  // namespace qva
