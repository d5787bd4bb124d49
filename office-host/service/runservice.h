#pragma once
// `--service`: the service process. Windows runs it under the service control manager; the Linux build
// runs the same control loop in the foreground until SIGTERM or SIGINT, with child processes as agents
// and a stand-in console session, so that supervision is exercised natively end to end.

#include <chrono>
#include <string>

namespace qva {

// The service's heartbeat is sent on the control task, which also serves stop requests, `--start`
// (waits 10 s), Ctrl+Alt+Delete (5 s) and the upgrade's stop (5 s): it gets a bound of its own, well
// inside all of these, yet long enough for a TLS handshake to a gateway that answers.
inline constexpr std::chrono::seconds serviceHeartbeatTimeout{4};

// Opens logs/service.log beside the executable, loads the configuration, and runs the service.
// Returns the exit status: 0 after a stop, 1 when the configuration cannot be loaded or the service
// manager cannot run the service (both logged).
int runService(const std::string& cfgPath);

}  // namespace qva
