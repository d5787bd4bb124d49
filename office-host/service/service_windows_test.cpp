// The launcher and the console queries against Windows itself (Wine here). What Wine does with the
// terminal services and the token's session is printed, so that a run records it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <thread>

#include "base/fs.h"
#include "base/system.h"
#include "base/systemdll_windows.h"
#include "base/wide.h"
#include "service/agentspawn.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

// Turns a Unix path into one Windows calls accept, through Wine's Z: drive for the root:
// "/b/probe.exe" becomes "Z:\b\probe.exe". Other paths pass unchanged.
std::string probePath() {
  std::string p = QVA_AGENT_PROBE;
  if (p.starts_with('/')) {
    for (auto& c : p) c = c == '/' ? '\\' : c;
    p = "Z:" + p;
  }
  return p;
}

// This process's open handles, from the system-wide list (Wine's GetProcessHandleCount answers 0).
struct HandleEntry {
  // The query's raw bytes are read in place through this struct, so the order and width of the
  // fields must stay as they are.
  ULONG ownerPid;
  BYTE objectType;
  BYTE flags;
  USHORT value;
  PVOID object;
  ACCESS_MASK access;
};
struct HandleList {
  ULONG count;
  // Declared with one element but followed in the buffer by count of them, hence the index past
  // the declared bound.
  HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Answers -1 when the query is missing or fails for a reason other than a short buffer; the tests
// insist on a positive count, so two failures cannot pass as equal.
long ownHandles() {
  static auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<unsigned char> buffer(1 << 20);
  ULONG needed = 0;
  for (int i = 0; i < 8; ++i) {
    const LONG status = query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) break;
    if (static_cast<ULONG>(status) != 0xC0000004 /* length mismatch */) return -1;
    // At least doubles, from 1 MiB to 2 MiB, or takes the size asked for if that is larger. The
    // extra 4096 bytes leave room for handles opened between two calls.
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
  long n = 0;
  // The list covers the whole system, so only entries with this process's id count.
  for (ULONG i = 0; i < list->count; ++i) n += list->entries[i].ownerPid == GetCurrentProcessId() ? 1 : 0;
  return n;
}

DWORD ownSession() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

TEST(ConsoleFacts, WhatThisSystemAnswers) {
  const DWORD console = WTSGetActiveConsoleSessionId();
  HANDLE user = nullptr;
  auto queryUserToken = systemdll::wtsQueryUserToken();
  ASSERT_TRUE(queryUserToken) << queryUserToken.error().message();
  const BOOL gotUser = (*queryUserToken)(console, &user);
  const DWORD userError = gotUser ? 0 : GetLastError();
  if (user) CloseHandle(user);
  auto tcb = enablePrivilege("SeTcbPrivilege");
  HANDLE self = nullptr, dup = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &self));
  ASSERT_TRUE(DuplicateTokenEx(self, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &dup));
  DWORD wanted = ownSession() + 1;
  const BOOL set = SetTokenInformation(dup, TokenSessionId, &wanted, sizeof wanted);
  const DWORD setError = set ? 0 : GetLastError();
  DWORD got = 0xFFFFFFFF, size = 0;
  GetTokenInformation(dup, TokenSessionId, &got, sizeof got, &size);
  CloseHandle(dup);
  CloseHandle(self);
  std::printf(
      "measured: own session %lu; WTSGetActiveConsoleSessionId %lu; WTSQueryUserToken %s (error %lu); "
      "enable SeTcbPrivilege: %s; set TokenSessionId=%lu: %s (error %lu), reads back %lu\n",
      ownSession(), console, gotUser ? "succeeds" : "fails", userError, tcb ? "ok" : tcb.error().message().c_str(),
      wanted, set ? "succeeds" : "fails", setError, got);
  EXPECT_NE(console, 0xFFFFFFFFu) << "a console session is attached";
}

TEST(EnablePrivilege, AnUnknownNameIsALookupError) {
  auto r = enablePrivilege("SeNoSuchThingPrivilege");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("LookupPrivilegeValue(SeNoSuchThingPrivilege): ")) << r.error().message();
  // The counterpart: a privilege name that Windows knows must be enabled without error.
  EXPECT_TRUE(enablePrivilege("SeIncreaseQuotaPrivilege"));
}

class SpawnTest : public ::testing::Test {
 protected:
  std::string copyProbe() {
    // The blank in the file name makes quoting of the command line matter, and the copy keeps the
    // probe's report inside the temporary directory.
    const std::string exe = fs::join(tmp.path(), "agent probe.exe");
    EXPECT_TRUE(CopyFileW(widen(probePath()).c_str(), widen(exe).c_str(), FALSE));
    return exe;
  }
  testing::TempDir tmp;
};

// Launches the probe and compares what it reports about itself with what was asked for, then
// checks that stopping it gives back every handle. The configuration path's final backslash would
// escape the closing quote if the quoting did not allow for it.
TEST_F(SpawnTest, StartsTheProgramQuotedOnTheDesktopWithoutAConsoleAndClosesEveryHandle) {
  const std::string exe = copyProbe();
  // A configuration path with blanks and a trailing backslash.
  const std::string cfg = fs::join(tmp.path(), "my config\\");
  // Counted before the launch; the inner block then destroys proc before the second count, so the
  // two can be compared.
  const long before = ownHandles();
  ASSERT_GT(before, 0) << "the system's handle list";
  {
    auto proc = spawnSystemAgentFrom(exe, ownSession(), "winsta0\\default", cfg, true);
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_TRUE(proc->alive());
    EXPECT_EQ(proc->session, ownSession());
    EXPECT_TRUE(proc->preLogon);
    const std::string report = exe + ".txt";
    std::string text;
    // The probe writes its report in its own time, so this waits up to 200 times 50 ms, about 10
    // s, and stops at the first text that is not empty.
    for (int i = 0; i < 200 && text.empty(); ++i) {
      if (auto t = fs::readFile(report)) text = *t;
      else std::this_thread::sleep_for(50ms);
    }
    // The report holds four lines: the command line as received, the desktop, the session and the
    // absence of a console.
    EXPECT_EQ(text, agentCommandLine(exe, cfg, "winsta0\\default", true) + "\nwinsta0\\default\n" +
                        std::to_string(ownSession()) + "\nno console\n");
    proc->stop();
    EXPECT_FALSE(proc->alive());
    // stop() also gives up the process handle, rather than leaving that to the destructor.
    EXPECT_FALSE(proc->handle);
  }
  EXPECT_EQ(ownHandles(), before) << "tokens, the thread and the process handle all closed";
}

TEST_F(SpawnTest, AFailedCreationNamesTheDesktopAndLeavesNothingOpen) {
  const long before = ownHandles();
  ASSERT_GT(before, 0);
  // The program does not exist, so the launch gets as far as creating the process and fails there,
  // as the error's prefix confirms.
  auto proc = spawnSystemAgentFrom(fs::join(tmp.path(), "missing.exe"), ownSession(), "winsta0\\Winlogon", "c", false);
  // Counted before the checks below, while the failed result is still in scope: the launcher
  // itself must have closed what it opened.
  const long after = ownHandles();
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().message().starts_with("CreateProcessAsUser(winsta0\\Winlogon): ")) << proc.error().message();
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qva
