/*
 * Asks the service control manager whether a service runs, and passes a start request between
 * processes through a named Windows event. One process holds the event from StartEvent::create and
 * polls it with startRequested; another calls signalStartEvent, which opens the event by name and
 * sets it, so the name is all the two sides share. runStart hides the console and hands these
 * calls, with sleeping and message boxes, to runStartWith behind the StartSystem interface. Errors
 * in making the event are logged here, while those in signalling it go back to the caller.
 */
#include <windows.h>
#include <sddl.h>

#include <utility>

#include "base/logger.h"
#include "base/system.h"
#include "base/wide.h"
#include "desktop/statefiles.h"
#include "service/exitstart.h"

namespace qva {

bool serviceRunning(std::string_view name) {
  // A manager or service that cannot be opened counts as not running, so a caller cannot tell "not
  // installed" from "access refused".
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  bool running = false;
  if (SC_HANDLE service = OpenServiceW(manager, widen(name).c_str(), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS status{};
    running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return running;
}

std::optional<StartEvent> StartEvent::create(std::string_view name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(startEventSDDL).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    log::printf("service: start event: {}", wrap(lastSystemError(), "security descriptor").message());
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Auto-reset and initially unsignalled: two signals before the next poll are seen as one
  // request.
  HANDLE event = CreateEventW(&sa, FALSE, FALSE, widen(name).c_str());
  // Read before LocalFree can overwrite it. CreateEventW also sets ERROR_ALREADY_EXISTS when it
  // succeeds in opening an existing event, so a valid handle alone does not prove the event is
  // new.
  const DWORD code = GetLastError();
  LocalFree(sd);
  if (event == nullptr) {
    log::printf("service: start event: {}", wrap(systemError(code), "create " + std::string(name)).message());
    return std::nullopt;
  }
  if (code == ERROR_ALREADY_EXISTS) {
    // Somebody made it first, with a security of their choosing: it is not ours to wait on.
    CloseHandle(event);
    log::printf("service: start event: {}", wrap(systemError(code), "create " + std::string(name)).message());
    return std::nullopt;
  }
  return StartEvent(event);
}

// The source is left with null, so only one of the two destructors closes the handle.
StartEvent::StartEvent(StartEvent&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

StartEvent::~StartEvent() {
  if (handle_) CloseHandle(handle_);
}

// A zero time-out makes this a poll, and a successful wait resets the event, so each signal
// answers true once.
bool StartEvent::startRequested() { return handle_ && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

Result<void> signalStartEvent(std::string_view name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(name).c_str());
  // The bare system text: `--start` shows it to the person inside its own sentence.
  if (event == nullptr) return fail(lastSystemError());
  const BOOL set = SetEvent(event);
  // Saved before CloseHandle, which may change the last error.
  const DWORD code = GetLastError();
  CloseHandle(event);
  if (!set) return fail(systemError(code));
  return {};
}

namespace {

class WindowsStartSystem final : public StartSystem {
 public:
  // The qva:: prefix reaches the free functions; without it these overrides would name themselves.
  bool serviceRunning() override { return qva::serviceRunning(); }
  bool hostExited() override { return qva::hostExited(stateDir()); }
  Result<void> signalStartEvent() override { return qva::signalStartEvent(); }
  void sleep(std::chrono::milliseconds d) override { Sleep(static_cast<DWORD>(d.count())); }
  void message(std::string_view text, std::uint32_t icon) override { startMessage(systemMessageBoxes(), text, icon); }
};

}  // namespace

int runStart() {
  hideConsole();
  WindowsStartSystem system;
  runStartWith(system);
  return 0;
}

}  // namespace qva
