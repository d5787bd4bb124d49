#include "base/systemdll_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wide.h"

namespace qva {
namespace {

// The file of the module that holds `address`, in lower case.
std::wstring moduleFileOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return L"";
  }
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring out(path, n);
  for (auto& c : out) c = static_cast<wchar_t>(towlower(c));
  return out;
}

std::wstring system32() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::wstring out(dir, n);
  for (auto& c : out) c = static_cast<wchar_t>(towlower(c));
  return out + L"\\";
}

template <class Fn>
const void* addressOf(Fn fn) {
  return reinterpret_cast<const void*>(reinterpret_cast<void (*)()>(fn));
}

TEST(SystemDll, EachFunctionComesFromItsDllInSystem32) {
  struct Case {
    const char* name;
    Result<const void*> fn;
    std::wstring file;
  };
  const auto get = [](auto result) -> Result<const void*> {
    if (!result) return fail(result.error());
    return addressOf(*result);
  };
  const Case cases[] = {
      {"WTSQueryUserToken", get(systemdll::wtsQueryUserToken()), L"wtsapi32.dll"},
      {"CreateEnvironmentBlock", get(systemdll::createEnvironmentBlock()), L"userenv.dll"},
      {"DestroyEnvironmentBlock", get(systemdll::destroyEnvironmentBlock()), L"userenv.dll"},
      {"GetUserProfileDirectoryW", get(systemdll::getUserProfileDirectory()), L"userenv.dll"},
      {"CryptProtectData", get(systemdll::cryptProtectData()), L"crypt32.dll"},
      {"CryptUnprotectData", get(systemdll::cryptUnprotectData()), L"crypt32.dll"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.fn) << c.name << ": " << c.fn.error().message();
    EXPECT_EQ(narrow(moduleFileOf(*c.fn)), narrow(system32() + c.file)) << c.name;
  }
  // Resolved once: the same function on every call.
  EXPECT_EQ(addressOf(*systemdll::wtsQueryUserToken()), addressOf(*systemdll::wtsQueryUserToken()));
}

TEST(SystemDll, AMissingDllOrFunctionIsAnErrorNamingIt) {
  auto noDll = systemdll::findProc(L"qva-no-such-library.dll", "Anything");
  ASSERT_FALSE(noDll);
  EXPECT_TRUE(noDll.error().message().starts_with("load qva-no-such-library.dll: ")) << noDll.error().message();
  EXPECT_EQ(noDll.error().code(), std::optional<std::uint32_t>(ERROR_MOD_NOT_FOUND));

  auto noFunction = systemdll::find<decltype(&::WTSQueryUserToken)>(L"wtsapi32.dll", "QvaNoSuchFunction");
  ASSERT_FALSE(noFunction);
  EXPECT_TRUE(noFunction.error().message().starts_with("find QvaNoSuchFunction in wtsapi32.dll: "))
      << noFunction.error().message();
  EXPECT_EQ(noFunction.error().code(), std::optional<std::uint32_t>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
}  // namespace qva
