#pragma once
// What the service takes from the platform: the console's sessions, the agent launcher, the start
// event, Ctrl+Alt+Delete, and the service manager that runs the control handler. Windows has the real
// ones (service_windows.cpp, agentspawn_windows.cpp); the Linux build stand-ins (service_posix.cpp).

#include <functional>
#include <memory>

#include "base/errors.h"
#include "service/controlloop.h"
#include "service/supervisor.h"

namespace qva {

// Called first, on the main thread.
void prepareServiceProcess();

ConsoleSessions& systemConsoleSessions();
AgentLauncher& systemAgentLauncher();
// The start event; null when it cannot be created (logged).
std::unique_ptr<StartSignal> newSystemStartEvent();
// One supervision tick's look for a Ctrl+Alt+Delete request.
void serveSystemSasRequest();

// The control handler: given the queue of requests and the status reporter, returns the exit code.
using ServiceHandler = std::function<std::uint32_t(ControlQueue&, const std::function<void(const ServiceStatus&)>&)>;

// Runs the handler under the service manager and returns once it has returned and stopped has been
// reported. An error when the manager cannot run it (started by hand rather than by the manager).
Result<void> runUnderServiceManager(ServiceHandler handler);

}  // namespace qva
