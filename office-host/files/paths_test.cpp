/*
 * Table tests feed path text through both platforms' cleaning rules and hand each cleaned result
 * on to the matching parent function. They work on text alone, so the Windows cases also run in a
 * Linux build. Refused paths are followed on to the text the viewer gets.
 */
#include "files/paths.h"

#include <gtest/gtest.h>

#include "files/browse.h"
#include "files/filesystem.h"

namespace qva::files {
namespace {

TEST(CleanWindowsPath, LocalDrivePaths) {
  struct Case {
    std::string in, want, parent;
  } cases[] = {
      {"C:", "C:\\", ""},
      {"c:\\", "c:\\", ""},
      {"C:\\Users\\", "C:\\Users", "C:\\"},
      {"C:/Users/me/Documents", "C:\\Users\\me\\Documents", "C:\\Users\\me"},
      {"C:\\Users\\\\me\\.\\x\\..", "C:\\Users\\me", "C:\\Users"},
      {"C:\\..\\..\\Windows", "C:\\Windows", "C:\\"},
      {"D:\\a\\b\\..\\..\\..", "D:\\", ""},
      {"C:\\My Files\\r\xC3\xA9sum\xC3\xA9", "C:\\My Files\\r\xC3\xA9sum\xC3\xA9", "C:\\My Files"},
  };
  for (const auto& c : cases) {
    auto got = cleanWindowsPath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(windowsParent(*got), c.parent) << c.in;
  }
}

TEST(CleanWindowsPath, RefusesNetworkDeviceAndRelativePaths) {
  // The last entry gives its length, 6, because a plain literal would end at the NUL and become
  // C:\a, which is a valid path.
  for (const std::string& p : std::vector<std::string>{"\\\\server\\share", "//server/share", "\\\\?\\C:\\Windows", "\\\\.\\PhysicalDrive0",
                        "\\\\.\\pipe\\x", "\\/server/share", "\\Windows", "Windows\\System32", "C:Windows", "..",
                        "1:\\", std::string("C:\\a\0b", 6)}) {
    auto got = cleanWindowsPath(p);
    ASSERT_FALSE(got) << p;
    // Shown to the viewer as access denied.
    EXPECT_EQ(friendlyFSError(got.error()), textAccessDenied) << p;
  }
}

TEST(CleanPosixPath, AbsolutePathsOnly) {
  struct Case {
    std::string in, want, parent;
  } cases[] = {
      {"/", "/", ""},
      {"//", "/", ""},
      {"/home/", "/home", "/"},
      {"/home//me/./x/..", "/home/me", "/home"},
      {"/../..", "/", ""},
  };
  for (const auto& c : cases) {
    auto got = cleanPosixPath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_EQ(posixParent(*got), c.parent) << c.in;
  }
  for (std::string p : {"home", "..", "./x", "C:\\x"}) EXPECT_FALSE(cleanPosixPath(p)) << p;
}

TEST(Paths, LastElementAndBlank) {
  // Both separators must count on either build, and a trailing one must not yield an empty name.
  EXPECT_EQ(lastElement("C:\\Users\\me"), "me");
  EXPECT_EQ(lastElement("/home/me/"), "me");
  EXPECT_EQ(lastElement("C:\\"), "");
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\r\n"));
  EXPECT_FALSE(isBlank(" C: "));
}

}  // namespace
}  // namespace qva::files
