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
  EXPECT_EQ(lastElement("C:\\Users\\me"), "me");
  EXPECT_EQ(lastElement("/home/me/"), "me");
  EXPECT_EQ(lastElement("C:\\"), "");
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\r\n"));
  EXPECT_FALSE(isBlank(" C: "));
  EXPECT_TRUE(isBlank("\xC2\xA0"));              // U+00A0 no-break space
  EXPECT_TRUE(isBlank("\xE3\x80\x80 \xC2\xA0"));  // U+3000 ideographic space
  EXPECT_FALSE(isBlank("\xC2\xA0x"));
  EXPECT_FALSE(isBlank("\xFF"));                  // not UTF-8: not white space either
}

TEST(FileTime, ConvertsAndClampsToTheClock) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  constexpr std::uint64_t epoch = 116444736000000000ULL;
  const auto since1970 = [](std::uint64_t ticks) { return fromFileTimeTicks(ticks).time_since_epoch(); };
  EXPECT_EQ(since1970(epoch), system_clock::duration::zero());
  EXPECT_EQ(since1970(epoch + 15'000'000), 1500ms);
  EXPECT_EQ(since1970(epoch - 10'000'000), -1s);
  // 1601 and the largest FILETIME are far outside the clock: they land at its ends, without overflow.
  const auto lo = since1970(0), hi = since1970(~std::uint64_t{0});
  EXPECT_LT(lo, -std::chrono::years(290));
  EXPECT_GT(hi, std::chrono::years(290));
  EXPECT_EQ(since1970(1), lo);
  EXPECT_EQ(since1970(~std::uint64_t{0} - 12345), hi);
  EXPECT_EQ(since1970(epoch + 300'000'000'000'000'000ULL), hi);  // about 2920
}

TEST(ReparseTags, OnlyNameSurrogatesAreLinks) {
  struct Case {
    const char* what;
    std::uint32_t tag;
    bool link;
  };
  const Case cases[] = {
      {"symbolic link", 0xA000000C, true},      {"junction or mount point", 0xA0000003, true},
      {"WSL link", 0xA000001D, true},           {"cloud placeholder", 0x9000001A, false},
      {"cloud placeholder, another kind", 0x9000601A, false}, {"deduplicated file", 0x80000013, false},
      {"WIM image", 0x80000008, false},         {"OneDrive", 0x80000021, false},
      {"Unix socket", 0x80000023, false},       {"none", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLinkReparseTag(c.tag), c.link) << c.what;
}

}  // namespace
}  // namespace qva::files
