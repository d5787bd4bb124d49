// The launcher and the console queries against Windows itself (Wine here). What Wine does with the
// terminal services and the token's session is printed, so that a run records it.
#include <windows.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/fs.h"
#include "base/system.h"
#include "base/wide.h"
#include "service/agentspawn.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

using namespace std::chrono_literals;

std::string probePath() {
  std::string p = QVA_AGENT_PROBE;
  if (p.starts_with('/')) {
    for (auto& c : p) c = c == '/' ? '\\' : c;
    p = "Z:" + p;
  }
  return p;
}

DWORD ownSession() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

TEST(ConsoleFacts, WhatThisSystemAnswers) {
  const DWORD console = WTSGetActiveConsoleSessionId();
  HANDLE user = nullptr;
  const BOOL gotUser = WTSQueryUserToken(console, &user);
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
  EXPECT_TRUE(enablePrivilege("SeIncreaseQuotaPrivilege"));
}

class SpawnTest : public ::testing::Test {
 protected:
  std::string copyProbe() {
    const std::string exe = fs::join(tmp.path(), "agent probe.exe");
    EXPECT_TRUE(CopyFileW(widen(probePath()).c_str(), widen(exe).c_str(), FALSE));
    return exe;
  }
  testing::TempDir tmp;
};

TEST_F(SpawnTest, StartsTheProgramQuotedOnTheDesktopWithoutAConsoleAndClosesEveryHandle) {
  const std::string exe = copyProbe();
  // A configuration path with blanks and a trailing backslash.
  const std::string cfg = fs::join(tmp.path(), "my config\\");
  DWORD before = 0, after = 0;
  // Wine answers 0 for every process: the count is compared only where the system keeps one.
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  {
    auto proc = spawnSystemAgentFrom(exe, ownSession(), "winsta0\\default", cfg, true);
    ASSERT_TRUE(proc) << proc.error().message();
    EXPECT_TRUE(proc->alive());
    EXPECT_EQ(proc->session, ownSession());
    EXPECT_TRUE(proc->preLogon);
    const std::string report = exe + ".txt";
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
      if (auto t = fs::readFile(report)) text = *t;
      else std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(text, agentCommandLine(exe, cfg, "winsta0\\default", true) + "\nwinsta0\\default\n" +
                        std::to_string(ownSession()) + "\nno console\n");
    proc->stop();
    EXPECT_FALSE(proc->alive());
    EXPECT_FALSE(proc->handle);
  }
  GetProcessHandleCount(GetCurrentProcess(), &after);
  if (before == 0) std::printf("measured: GetProcessHandleCount gives 0 here; handles not counted\n");
  EXPECT_EQ(after, before) << "tokens, the thread and the process handle all closed";
}

TEST_F(SpawnTest, AFailedCreationNamesTheDesktopAndLeavesNothingOpen) {
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  auto proc = spawnSystemAgentFrom(fs::join(tmp.path(), "missing.exe"), ownSession(), "winsta0\\Winlogon", "c", false);
  GetProcessHandleCount(GetCurrentProcess(), &after);
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().message().starts_with("CreateProcessAsUser(winsta0\\Winlogon): ")) << proc.error().message();
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qva
