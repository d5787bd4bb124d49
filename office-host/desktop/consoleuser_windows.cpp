#include <windows.h>

#include "base/system.h"
#include "base/systemdll_windows.h"
#include "base/wide.h"
#include "desktop/consoleuser.h"

namespace qva {
namespace {

class TokenLauncher final : public ConsoleUserLauncher {
 public:
  Result<void> start(const std::string& program, const std::vector<std::string>& args) override {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return fail(errNobodySignedIn());
    auto queryUserToken = systemdll::wtsQueryUserToken();
    if (!queryUserToken) return fail(queryUserToken.error());
    auto createEnvironment = systemdll::createEnvironmentBlock();
    if (!createEnvironment) return fail(createEnvironment.error());
    auto destroyEnvironment = systemdll::destroyEnvironmentBlock();
    if (!destroyEnvironment) return fail(destroyEnvironment.error());
    HANDLE token = nullptr;
    if (!(*queryUserToken)(session, &token)) {
      const DWORD code = GetLastError();
      // No token: nobody has signed in to that session.
      if (code == ERROR_NO_TOKEN) return fail(errNobodySignedIn());
      return fail(wrap(systemError(code), "WTSQueryUserToken"));
    }
    void* env = nullptr;
    if (!(*createEnvironment)(&env, token, FALSE)) {
      Error err = wrap(lastSystemError(), "CreateEnvironmentBlock");
      CloseHandle(token);
      return fail(err);
    }
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    const std::wstring app = widen(program);
    std::wstring line = widen(windowsCommandLine(program, args));
    const BOOL started = CreateProcessAsUserW(token, app.c_str(), line.data(), nullptr, nullptr, FALSE,
                                              CREATE_UNICODE_ENVIRONMENT, env, nullptr, &si, &pi);
    const DWORD code = GetLastError();
    (*destroyEnvironment)(env);
    CloseHandle(token);
    if (!started) return fail(wrap(systemError(code), "CreateProcessAsUser " + program));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }
};

}  // namespace

ConsoleUserLauncher& consoleUserLauncher() {
  static TokenLauncher launcher;
  return launcher;
}

}  // namespace qva
