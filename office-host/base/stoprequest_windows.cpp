#include <windows.h>

#include "base/stoprequest.h"
#include "base/stopwait.h"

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
  // The token is polled rather than given a stop callback: see base/stopwait.h.
  const DWORD poll = static_cast<DWORD>(stopPoll.count());
  while (!stop.stop_requested()) {
    if (WaitForSingleObject(stopEvent, poll) == WAIT_OBJECT_0) return true;
  }
  return false;
}

}  // namespace qva
