#include <windows.h>

#include "agent/singleinstance.h"
#include "base/logger.h"
#include "base/system.h"

namespace qva {

InstanceClaim claimHostInstance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\QuelmarVeraduzAzirerHost");
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    if (mutex) CloseHandle(mutex);
    return InstanceClaim::refused;
  }
  if (!mutex) log::printf("host: could not claim the single-instance lock: {}", systemError(err).message());
  return InstanceClaim::claimed;  // the handle stays open, so the name stays taken until the process ends
}

}  // namespace qva
