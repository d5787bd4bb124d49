#pragma once
// Launching the agent in the console session (Windows): the service's own LocalSystem token, copied,
// moved into the console session, and the executable started with it on the chosen desktop, so that
// the agent keeps the system's rights (the logon desktop, input before anybody signs in).
#ifdef _WIN32
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "service/supervisor.h"

namespace qva {

// Enables one privilege in this process's own token. A privilege the token does not hold is not
// detected here (AdjustTokenPrivileges succeeds); it shows when the launch needs it.
Result<void> enablePrivilege(std::string_view name);

// The agent started as described, with CREATE_NO_WINDOW: it is a console program with nobody to see
// its console. Every token and handle is closed on every path; the record keeps the process handle.
Result<AgentProc> spawnSystemAgent(std::uint32_t session, const std::string& desktop, const std::string& cfgPath,
                                   bool preLogon);
// The same with another program than the running executable (tests start a probe).
Result<AgentProc> spawnSystemAgentFrom(const std::string& exe, std::uint32_t session, const std::string& desktop,
                                       const std::string& cfgPath, bool preLogon);

}  // namespace qva
#endif
