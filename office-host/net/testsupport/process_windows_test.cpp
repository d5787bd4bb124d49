#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "net/testsupport/process.h"

namespace qva::net::testing {
namespace {

// Leaves `value` in the stack below the caller, where the next call's uninitialised locals live.
[[gnu::noinline]] void paintStack(HANDLE value) {
  volatile HANDLE slots[4096];
  for (auto& slot : slots) slot = value;
}

// Wine runs a host program through fork and exec and leaves the process information unset: the
// handles in it are stale stack values. Started as the test server is, with the numbers of live
// handles painted where those values come from, every handle of ours must still work afterwards.
TEST(NetChildProcess, StartingAHostProgramLeavesOurHandlesAlone) {
  std::vector<HANDLE> events;
  for (int i = 0; i < 16; ++i) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    events.push_back(e);
  }
  for (HANDLE e : events) {
    paintStack(e);
    auto child = ChildProcess::start(hostPath("/bin/true"), {});
    ASSERT_TRUE(child) << child.error().message();
  }
  for (HANDLE e : events) {
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "handle " << e << " no longer names our event";
    CloseHandle(e);
  }
}

}  // namespace
}  // namespace qva::net::testing
