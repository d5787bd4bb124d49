#include <windows.h>

#include "agent/stoprequest.h"

namespace qva {
namespace {

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD) {
  SetEvent(stopEvent);
  // Hold the handler: for close, log-off and shut-down the system ends the process once it returns.
  // The main thread ends the process itself after its orderly stop.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void prepareForStopRequests() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForStopRequest() { WaitForSingleObject(stopEvent, INFINITE); }

bool waitForStopRequest(std::stop_token stop) {
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopped == nullptr) return false;
  bool requested = false;
  {
    std::stop_callback wake(stop, [stopped] { SetEvent(stopped); });
    HANDLE both[2] = {stopEvent, stopped};
    requested = WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
  }
  CloseHandle(stopped);
  return requested;
}

}  // namespace qva
