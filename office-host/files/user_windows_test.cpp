// The Windows side of the signed-in user and the file-system calls, against Wine's implementation of
// them. Under Wine everything runs as one identity, so what impersonation would change is tested
// through the fakes (user_test.cpp); here the real calls are measured and their codes checked.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "files/browse.h"
#include "files/user.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

TEST(WindowsUser, TokenImpersonationAndFolders) {
  UserSystem& sys = systemUserSystem();
  auto token = sys.consoleUserToken();
  // What Wine does is recorded with the test (wine 8: a token is handed out, see the report).
  RecordProperty("consoleSession", std::to_string(WTSGetActiveConsoleSessionId()));
  if (!token) {
    EXPECT_TRUE(token.error().is(errNobodySignedIn()));
    RecordProperty("token", token.error().message());
    return;
  }
  RecordProperty("token", "granted");
  auto imp = sys.impersonate(**token);
  RecordProperty("impersonate", imp ? "ok" : imp.error().message());
  if (imp) EXPECT_TRUE(sys.revert());
  auto desktop = sys.knownFolderPath(KnownFolder::desktop, **token);
  ASSERT_TRUE(desktop) << desktop.error().message();
  EXPECT_FALSE(desktop->empty());
  RecordProperty("desktop", *desktop);
  auto profile = sys.profileDir(**token);
  ASSERT_TRUE(profile) << profile.error().message();
  RecordProperty("profile", *profile);
  // The whole chain: destination finds a folder.
  auto dest = destination(signedInUser());
  ASSERT_TRUE(dest) << dest.error().message();
}

TEST(WindowsFileSystem, CodesAndCalls) {
  qva::testing::TempDir dir;
  FileSystem& fs = systemFileSystem();
  auto missing = fs.stat(dir.file("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().directCode(), 2u);
  EXPECT_EQ(friendlyFSError(missing.error()), textNoSuchFolder);
  auto missingParent = fs.stat(dir.file("gone\\deeper"));
  ASSERT_FALSE(missingParent);
  EXPECT_EQ(missingParent.error().directCode(), 3u);

  ASSERT_TRUE(fs.makeDir(dir.file("sub")));
  auto again = fs.makeDir(dir.file("sub"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().directCode(), 183u);
  ASSERT_TRUE(fs.createNew(dir.file("a.txt"), "hello"));
  auto twice = fs.createNew(dir.file("a.txt"), "x");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().directCode(), 80u);

  auto info = fs.stat(dir.file("a.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(info->dir);
  const auto age = std::chrono::system_clock::now() - info->modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  auto names = fs.readDir(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_TRUE(fs.remove(dir.file("a.txt")));

  EXPECT_GT(fs.diskFree(dir.path()).value_or(0), 0);
  EXPECT_EQ(fs.diskFree(std::string("C:\\a\0b", 6)), std::nullopt);

  // Only the drive list is read: Wine's Z: is the whole Linux file system and is never walked.
  auto drives = listDrives();
  bool hasC = false;
  for (const auto& d : drives) hasC = hasC || d.name == "C:\\";
  EXPECT_TRUE(hasC);
}

}  // namespace
}  // namespace qva::files
