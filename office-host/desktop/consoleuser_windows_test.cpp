#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/wide.h"
#include "desktop/consoleuser.h"

namespace qva {
namespace {

// Wine's WTSQueryUserToken hands back the caller's own token (there is one identity), so this shows
// the launch itself: the full path, the quoted arguments, the environment block and the desktop; not
// that the program runs as another user than the agent.
TEST(ConsoleUserLauncher, StartsAProgramByItsFullPathWithItsArgumentsWhole) {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string reg = fs::join(narrow(std::wstring_view(dir, n)), "reg.exe");
  const std::string key = "Software\\QvaTest\\ConsoleUser" + std::to_string(GetCurrentProcessId());
  const std::string value = "C:\\a folder\\with \"quotes\" \\";
  RegDeleteTreeW(HKEY_CURRENT_USER, widen(key).c_str());

  ASSERT_TRUE(consoleUserLauncher().start(reg, {"add", "HKCU\\" + key, "/v", "got", "/d", value, "/f"}));

  std::wstring got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    wchar_t buf[512] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, widen(key).c_str(), L"got", RRF_RT_REG_SZ, nullptr, buf, &size) ==
        ERROR_SUCCESS) {
      got = buf;
    } else {
      Sleep(50);
    }
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, widen(key).c_str());
  EXPECT_EQ(narrow(got), value);
}

TEST(ConsoleUserLauncher, AProgramThatIsNotThereIsAnError) {
  auto r = consoleUserLauncher().start("C:\\windows\\no-such-program.exe", {"x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("CreateProcessAsUser C:\\windows\\no-such-program.exe: "))
      << r.error().message();
}

}  // namespace
}  // namespace qva
