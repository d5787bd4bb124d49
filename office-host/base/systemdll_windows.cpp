#include "base/systemdll_windows.h"

#include "base/system.h"
#include "base/wide.h"

namespace qva::systemdll {

Result<void> restrictSearchToSystem32() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return fail(wrap(lastSystemError(), "SetDefaultDllDirectories"));
  }
  return {};
}

Result<FARPROC> findProc(const wchar_t* dll, const char* name) {
  // A bare name with this flag is looked for in System32 alone, whatever the process's defaults.
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail(wrap(lastSystemError(), "load " + narrow(dll)));
  // Never freed: the functions taken from it are kept for the life of the process.
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return fail(wrap(lastSystemError(), "find " + std::string(name) + " in " + narrow(dll)));
  return proc;
}

// Each function below resolves on its first call (a thread-safe static) and keeps the outcome.

Result<decltype(&::WTSQueryUserToken)> wtsQueryUserToken() {
  static const auto fn = find<decltype(&::WTSQueryUserToken)>(L"wtsapi32.dll", "WTSQueryUserToken");
  return fn;
}

Result<decltype(&::CreateEnvironmentBlock)> createEnvironmentBlock() {
  static const auto fn = find<decltype(&::CreateEnvironmentBlock)>(L"userenv.dll", "CreateEnvironmentBlock");
  return fn;
}

Result<decltype(&::DestroyEnvironmentBlock)> destroyEnvironmentBlock() {
  static const auto fn = find<decltype(&::DestroyEnvironmentBlock)>(L"userenv.dll", "DestroyEnvironmentBlock");
  return fn;
}

Result<decltype(&::GetUserProfileDirectoryW)> getUserProfileDirectory() {
  static const auto fn = find<decltype(&::GetUserProfileDirectoryW)>(L"userenv.dll", "GetUserProfileDirectoryW");
  return fn;
}

Result<decltype(&::CryptProtectData)> cryptProtectData() {
  static const auto fn = find<decltype(&::CryptProtectData)>(L"crypt32.dll", "CryptProtectData");
  return fn;
}

Result<decltype(&::CryptUnprotectData)> cryptUnprotectData() {
  static const auto fn = find<decltype(&::CryptUnprotectData)>(L"crypt32.dll", "CryptUnprotectData");
  return fn;
}

}  // namespace qva::systemdll
