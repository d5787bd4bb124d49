#include <windows.h>

#include "agent/dpi.h"
#include "base/systemdll_windows.h"

namespace qva {

void becomeDPIAware() {
  // Looked up at run time: each call is missing on some supported system.
  if (HMODULE user32 = LoadLibraryW(L"user32.dll")) {
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set = reinterpret_cast<SetContext>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"))) {
      if (set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))) != 0) return;  // per-monitor aware, version 2
    }
  }
  // shcore.dll is not a KnownDLL: System32's own, never one beside the executable.
  using SetAwareness = HRESULT(WINAPI*)(int);
  if (auto set = systemdll::find<SetAwareness>(L"shcore.dll", "SetProcessDpiAwareness")) {
    if ((*set)(2) == S_OK) return;  // per-monitor aware
  }
  if (HMODULE user32 = LoadLibraryW(L"user32.dll")) {
    using SetAware = BOOL(WINAPI*)();
    if (auto set = reinterpret_cast<SetAware>(GetProcAddress(user32, "SetProcessDPIAware"))) set();
  }
}

}  // namespace qva
