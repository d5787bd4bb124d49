#pragma once
// Functions of Windows DLLs that are not KnownDLLs, found at run time in System32 alone.
//
// For a DLL in the import table that is not a KnownDLL, Windows looks in the executable's folder
// first, and it does so before main runs: a DLL of that name dropped beside the download (setup
// runs elevated from Downloads) would run inside this process. So the import table names KnownDLLs
// only (the build checks it: cmake/CheckImports.cmake), and every other DLL comes from here, loaded
// with LOAD_LIBRARY_SEARCH_SYSTEM32. Each function is typed by its SDK declaration (decltype of it,
// which references no import) and resolved once per process; its DLL stays loaded until the end.
#include <windows.h>
#include <dpapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "base/errors.h"

namespace qva::systemdll {

// Makes System32 the only folder that a DLL loaded by name is looked for in, for the rest of the
// process (SetDefaultDllDirectories): the first thing main does, so that nothing later (the Go
// runtime, the shell's own delayed loads) can pick a DLL from the executable's folder, the current
// folder or PATH.
Result<void> restrictSearchToSystem32();

// The export `name` of System32's `dll`; loads the DLL (which then stays loaded) unless it already
// is. Resolved anew on each call: for a function whose absence is not final (sas.dll's SendSAS).
Result<FARPROC> findProc(const wchar_t* dll, const char* name);

template <class Fn>
Result<Fn> find(const wchar_t* dll, const char* name) {
  auto proc = findProc(dll, name);
  if (!proc) return fail(proc.error());
  // Through the generic function type: the documented way to convert one function pointer to another.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(*proc));
}

// The program's functions of non-KnownDLLs, each resolved once; the error names the DLL or the
// function that could not be found.

// wtsapi32.dll
Result<decltype(&::WTSQueryUserToken)> wtsQueryUserToken();
// userenv.dll
Result<decltype(&::CreateEnvironmentBlock)> createEnvironmentBlock();
Result<decltype(&::DestroyEnvironmentBlock)> destroyEnvironmentBlock();
Result<decltype(&::GetUserProfileDirectoryW)> getUserProfileDirectory();
// crypt32.dll
Result<decltype(&::CryptProtectData)> cryptProtectData();
Result<decltype(&::CryptUnprotectData)> cryptUnprotectData();

}  // namespace qva::systemdll
