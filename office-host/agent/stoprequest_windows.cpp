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

}  // namespace qva
