// The ACL that every writer of config.json gives it. On Windows it is read back from the file. Wine 8
// (measured here) reports for every file an ACL made from its Unix mode bits, SYSTEM and the owner,
// whatever descriptor the file was created with, and enforces none (tests run as root); under Wine
// the descriptor the writer hands to CreateFileW is checked instead, built from the same text.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/fs.h"
#include "base/fs_replace.h"
#include "base/wide.h"
#include "config/config.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

struct FileAcl {
  bool protectedFromInheritance = false;
  std::set<std::wstring> fullControl;  // SIDs with an allow entry for every file right
  int otherEntries = 0;                // anything else: denies, lesser rights, inherited entries
};

FileAcl describe(PSECURITY_DESCRIPTOR sd, PACL dacl) {
  FileAcl acl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) acl.protectedFromInheritance = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE) ||
        (allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) {
      ++acl.otherEntries;
      continue;
    }
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      acl.fullControl.insert(text);
      LocalFree(text);
    }
  }
  return acl;
}

FileAcl readAcl(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = widen(path);
  DWORD rc = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  EXPECT_EQ(rc, ERROR_SUCCESS) << path;
  if (rc != ERROR_SUCCESS) return {};
  FileAcl acl = describe(sd, dacl);
  LocalFree(sd);
  return acl;
}

std::wstring ownSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  CloseHandle(token);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text));
  std::wstring sid = text ? text : L"";
  LocalFree(text);
  return sid;
}

// This process's Administrators group is enabled: an elevated administrator (Wine's user is one).
bool writesAsAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

std::set<std::wstring> expectedHolders() {
  std::set<std::wstring> holders{L"S-1-5-18", L"S-1-5-32-544"};
  // An administrator reaches the file through the Administrators entry; anybody else (this test is never
  // SYSTEM) keeps an entry of its own.
  if (!writesAsAdministrator()) holders.insert(ownSid());
  return holders;
}

class ConfigAclTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.file("config.json");
};

TEST_F(ConfigAclTest, TheDescriptorGivenAtCreationIsProtectedAndNamesOnlySystemAdministratorsAndTheWriter) {
  std::printf("measured: this test writes as an administrator: %s\n", writesAsAdministrator() ? "yes" : "no");
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = widen(fs::detail::protectedAclSddl(narrow(ownSid()), writesAsAdministrator()));
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  const FileAcl acl = describe(sd, dacl);
  LocalFree(sd);
  EXPECT_TRUE(acl.protectedFromInheritance);
  EXPECT_EQ(acl.fullControl, expectedHolders());
  EXPECT_EQ(acl.otherEntries, 0);
}

TEST_F(ConfigAclTest, EveryWriterGivesTheFileTheProtectedAcl) {
  if (runningUnderWine()) GTEST_SKIP() << "Wine reports an ACL made from the Unix mode bits, not the file's own";
  struct Case {
    const char* name;
    std::function<Result<void>()> write;
  } cases[] = {
      {"enrollment", [&] { return writeEnrolledConfig(path, Enrollment{"gw", "p-1", "AQID", ""}); }},
      {"ask permission on", [&] { return setAskPermission(path, true); }},
      {"ask permission off", [&] { return setAskPermission(path, false); }},
      {"an upgrade's reprotection", [&] { return reprotectConfig(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier file carries whatever the folder hands down; the writer does not keep that.
    ASSERT_TRUE(fs::writeFile(path, R"({"gateway":"g","practiceId":"p","token":""})"));
    ASSERT_TRUE(c.write());
    const FileAcl acl = readAcl(path);
    EXPECT_TRUE(acl.protectedFromInheritance);
    EXPECT_EQ(acl.fullControl, expectedHolders());
    EXPECT_EQ(acl.otherEntries, 0);
  }
}

TEST_F(ConfigAclTest, TheTemporaryFileHasTheAclFromItsFirstMoment) {
  if (runningUnderWine()) GTEST_SKIP() << "Wine reports an ACL made from the Unix mode bits, not the file's own";
  ASSERT_TRUE(fs::writeFile(path, "{}"));
  std::optional<FileAcl> seen;
  auto r = setAskPermission(path, true, [&](fs::ReplaceStep step) -> Result<void> {
    if (step != fs::ReplaceStep::created) return {};
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(widen(dir.path())))) {
      std::string name = narrow(entry.path().wstring());
      if (name.starts_with(fs::replaceTempPrefix(path))) seen = readAcl(name);
    }
    return fail("stopped to look");
  });
  ASSERT_FALSE(r);
  ASSERT_TRUE(seen) << "no temporary file beside config.json";
  EXPECT_TRUE(seen->protectedFromInheritance);
  EXPECT_EQ(seen->fullControl, expectedHolders());
  EXPECT_EQ(seen->otherEntries, 0);
}

}  // namespace
}  // namespace qva
