// The service's half of Ctrl+Alt+Delete against Windows itself: the policy value in the registry, and
// sas.dll. Wine's SendSAS is a stub that raises an exception when called, so this program runs with
// sas.dll disabled (WINEDLLOVERRIDES, set where the test is registered) and never calls the real one:
// the policy is worked against the prefix's registry with a fake SendSAS, and the real lookup is shown
// failing. A failed registry write and a value a domain policy puts back cannot be made here (Wine
// enforces no permissions): sasservice_test.cpp shows those with a fake registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/timefmt.h"
#include "desktop/sasrequest.h"
#include "desktop/sasservice.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

constexpr wchar_t policyKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr wchar_t policyValue[] = L"SoftwareSASGeneration";

std::optional<DWORD> readValue() {
  DWORD data = 0, size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, policyKey, policyValue, RRF_RT_REG_DWORD, nullptr, &data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

void setValue(std::optional<DWORD> v) {
  if (!v) {
    LSTATUS s = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, policyKey, policyValue);
    ASSERT_TRUE(s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) << s;
    return;
  }
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, policyKey, policyValue, REG_DWORD, &*v, sizeof *v), ERROR_SUCCESS);
}

class CountingSender final : public SasSender {
 public:
  int sent = 0;
  Result<void> find() override { return {}; }
  void send() override { ++sent; }
};

// Puts the prefix's policy value back as it was.
class Registry : public ::testing::Test {
 protected:
  void TearDown() override { setValue(original); }
  const std::optional<DWORD> original = readValue();
};

TEST_F(Registry, ThePolicyValueIsSwitchedOnAsItMustBe) {
  struct Case {
    std::optional<DWORD> before;
    DWORD after;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {2, 3}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? std::to_string(*c.before) : "missing");
    setValue(c.before);
    EXPECT_EQ(sasPolicyAllowsServices(systemSasPolicy()), c.before == 1u || c.before == 3u);
    CountingSender sender;
    auto got = sendSAS(systemSasPolicy(), sender);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(sender.sent, 1);
    EXPECT_EQ(readValue(), c.after);
    auto read = systemSasPolicy().read();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.after);
  }
  setValue(std::nullopt);
  auto missing = systemSasPolicy().read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST(SasDll, DisabledItIsTheNoSendSASAnswer) {
  // Never let the real stub be called: this only runs where sas.dll cannot be loaded.
  HMODULE dll = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll != nullptr) {
    FreeLibrary(dll);
    FAIL() << "sas.dll loads here; this test needs it disabled (WINEDLLOVERRIDES=sas=)";
  }
  auto found = systemSasSender().find();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("load sas.dll: ")) << found.error().message();

  testing::TempDir dir;
  const std::string state = fs::join(dir.path(), "state");
  ASSERT_TRUE(fs::makeDirs(state));
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(fs::writeFile(sasRequestFile(state), formatRFC3339Nano(toUTC(now))));
  EXPECT_EQ(serviceHandleSASRequest(state, systemSasPolicy(), systemSasSender(), now), SasServiceStep::answered);
  EXPECT_FALSE(fs::exists(sasRequestFile(state)));
  auto result = fs::readFile(sasResultFile(state));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("this version of Windows has no SendSAS: load sas.dll: ")) << *result;
  EXPECT_FALSE(result->ends_with("\n"));
}

}  // namespace
}  // namespace qva
