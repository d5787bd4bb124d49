/*
 * Starts a program in a chosen session and desktop under a copy of this process's own token, and
 * wraps the new process so that it can be watched and ended. The launch goes in a fixed order:
 * enable the privileges, copy the token, set the session on the copy, create the process, fill the
 * record. Any failing step returns an error naming the call, and the handles opened so far are
 * closed by their scope. On success the process handle passes to the returned record.
 */
#include <windows.h>

#include <fmt/format.h>

#include <utility>

#include "base/clock.h"
#include "base/fs.h"
#include "base/system.h"
#include "base/wide.h"
#include "service/agentspawn.h"

namespace qva {
namespace {

// Closes a handle whichever way the scope is left.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  // Two copies would close the same handle twice.
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h_) CloseHandle(h_);
  }
  // For calls that store a new handle through a pointer. A handle already held would be
  // overwritten without being closed, so use it on an empty object.
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// Owns the handle it is given and closes it without a null check, so it must get a valid one.
// Closing does not end the process.
class WindowsProcessHandle final : public ProcessHandle {
 public:
  explicit WindowsProcessHandle(HANDLE h) : h_(h) {}
  ~WindowsProcessHandle() override { CloseHandle(h_); }
  // A zero timeout makes this a poll: a timeout means the process has not ended yet.
  bool running() override { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  // Termination is only started when this returns; waitEnded tells when the process is gone.
  void terminate() override { TerminateProcess(h_, 0); }
  bool waitEnded(std::chrono::milliseconds limit) override {
    // False covers both a timeout and a failed wait.
    return WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<void> enablePrivilege(std::string_view name) {
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out())) {
    return fail(wrap(lastSystemError(), "OpenProcessToken"));
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, widen(name).c_str(), &privileges.Privileges[0].Luid)) {
    return fail(wrap(lastSystemError(), fmt::format("LookupPrivilegeValue({})", name)));
  }
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // With FALSE and a count of 1, the token's other privileges stay as they are.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr)) {
    return fail(wrap(lastSystemError(), fmt::format("AdjustTokenPrivileges({})", name)));
  }
  return {};
}

Result<AgentProc> spawnSystemAgent(std::uint32_t session, const std::string& desktop, const std::string& cfgPath,
                                   bool preLogon) {
  auto exe = fs::exePath();
  if (!exe) return fail(wrap(exe.error(), "locate exe"));
  return spawnSystemAgentFrom(*exe, session, desktop, cfgPath, preLogon);
}

Result<AgentProc> spawnSystemAgentFrom(const std::string& exe, std::uint32_t session, const std::string& desktop,
                                       const std::string& cfgPath, bool preLogon) {
  // Needed by later steps: the first for changing a token's session, the other two for starting a
  // process with another token. They stay enabled in this process afterwards.
  for (const char* name : {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"}) {
    if (auto enabled = enablePrivilege(name); !enabled) return fail(enabled.error());
  }
  OwnedHandle self;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, self.out())) {
    return fail(wrap(lastSystemError(), "OpenProcessToken(self)"));
  }
  OwnedHandle primary;
  // The session is changed on a copy so that this process's own token keeps its session. It must
  // be a primary token, as a new process cannot be started with an impersonation token.
  if (!DuplicateTokenEx(self.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, primary.out())) {
    return fail(wrap(lastSystemError(), "DuplicateTokenEx(self)"));
  }
  DWORD sessionId = session;
  if (!SetTokenInformation(primary.get(), TokenSessionId, &sessionId, sizeof sessionId)) {
    return fail(wrap(lastSystemError(), fmt::format("SetTokenInformation(TokenSessionId={})", session)));
  }

  // A named, writable string, because lpDesktop is a non-const pointer that must stay valid until
  // the process is created.
  std::wstring desktopW = widen(desktop);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktopW.data();
  const std::wstring program = widen(exe);
  // Not const: the Unicode process creation calls may write into the command line buffer.
  std::wstring line = widen(agentCommandLine(exe, cfgPath, desktop, preLogon));
  PROCESS_INFORMATION info{};
  // The program by its full path as well as first on the command line: nothing is searched for.
  if (!CreateProcessAsUserW(primary.get(), program.c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
    return fail(wrap(lastSystemError(), fmt::format("CreateProcessAsUser({})", desktop)));
  }
  // Nothing uses the main thread's handle; closing it leaves the thread running.
  CloseHandle(info.hThread);

  AgentProc proc;
  proc.pid = info.dwProcessId;
  proc.handle = std::make_unique<WindowsProcessHandle>(info.hProcess);
  proc.session = session;
  proc.preLogon = preLogon;
  proc.started = steadyClock().now();
  return proc;
}

}  // namespace qva
