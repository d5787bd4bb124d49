// The Windows service: the control manager's dispatcher and handler, the terminal services' console
// session, the launcher, the start event and Ctrl+Alt+Delete.
#include <windows.h>

#include <mutex>
#include <string>

#include "base/logger.h"
#include "base/product.h"
#include "base/system.h"
#include "base/systemdll_windows.h"
#include "base/wide.h"
#include "desktop/sasservice.h"
#include "service/agentspawn.h"
#include "service/exitstart.h"
#include "service/serviceplatform.h"

namespace qva {
namespace {

// serviceName as the service manager takes it.
const wchar_t* serviceNameW() {
  static const std::wstring name = widen(serviceName);
  return name.c_str();
}
// How long the control manager is told a pending state may last before the next report: the first
// heartbeat pass is bounded by its own time-out, a launch and the agent's stop by a few seconds.
constexpr DWORD pendingWaitHintMs = 15'000;

class WtsConsole final : public ConsoleSessions {
 public:
  std::optional<std::uint32_t> activeConsoleSession() override {
    const DWORD id = WTSGetActiveConsoleSessionId();
    if (id == 0xFFFFFFFF) return std::nullopt;
    return id;
  }
  bool userPresent(std::uint32_t session) override {
    auto queryUserToken = systemdll::wtsQueryUserToken();
    HANDLE token = nullptr;
    if (!queryUserToken || !(*queryUserToken)(session, &token)) return false;
    CloseHandle(token);
    return true;
  }
};

class SystemLauncher final : public AgentLauncher {
 public:
  Result<AgentProc> launch(std::uint32_t session, const std::string& desktop, const std::string& cfgPath,
                           bool preLogon) override {
    return spawnSystemAgent(session, desktop, cfgPath, preLogon);
  }
};

class StartEventSignal final : public StartSignal {
 public:
  explicit StartEventSignal(StartEvent event) : event_(std::move(event)) {}
  bool startRequested() override { return event_.startRequested(); }

 private:
  StartEvent event_;
};

// The dispatcher calls back on threads of its own; these are what they share with the handler.
struct Dispatch {
  ServiceHandler* handler = nullptr;
  ControlQueue queue;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;           // guards current and checkPoint
  ServiceStatus current;   // the status reported last
  DWORD checkPoint = 0;
};
Dispatch* dispatch = nullptr;

void report(const ServiceStatus& status) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(status.state);
  st.dwControlsAccepted = status.accepts;
  st.dwWin32ExitCode = status.exitCode;
  st.dwServiceSpecificExitCode = 0;
  std::lock_guard lock(dispatch->mu);
  const bool pending = status.state == ServiceState::startPending || status.state == ServiceState::stopPending;
  st.dwCheckPoint = pending ? ++dispatch->checkPoint : 0;
  st.dwWaitHint = pending ? pendingWaitHintMs : 0;
  dispatch->current = status;
  SetServiceStatus(dispatch->statusHandle, &st);
}

// Only queues: the control task serves the request, and the manager is answered at once.
DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID, LPVOID) {
  ServiceStatus current;
  {
    std::lock_guard lock(dispatch->mu);
    current = dispatch->current;
  }
  dispatch->queue.push({control, eventType, current});
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  dispatch->statusHandle = RegisterServiceCtrlHandlerExW(serviceNameW(), onControl, nullptr);
  if (!dispatch->statusHandle) {
    log::printf("service: {}", wrap(lastSystemError(), "RegisterServiceCtrlHandlerEx").message());
    return;
  }
  const std::uint32_t code = (*dispatch->handler)(dispatch->queue, report);
  report({ServiceState::stopped, 0, code});
}

}  // namespace

// Stop requests come from the control manager; the console's are not ours.
void prepareServiceProcess() {}

ConsoleSessions& systemConsoleSessions() {
  static WtsConsole console;
  return console;
}

AgentLauncher& systemAgentLauncher() {
  static SystemLauncher launcher;
  return launcher;
}

std::unique_ptr<StartSignal> newSystemStartEvent() {
  auto event = StartEvent::create();
  if (!event) return nullptr;
  return std::make_unique<StartEventSignal>(std::move(*event));
}

void serveSystemSasRequest() { (void)serviceHandleSASRequest(); }

Result<void> runUnderServiceManager(ServiceHandler handler) {
  static Dispatch state;
  state.handler = &handler;
  dispatch = &state;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(serviceNameW()), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return fail(wrap(lastSystemError(), "StartServiceCtrlDispatcher"));
  return {};
}

}  // namespace qva
