#include "files/browse.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/system.h"
#include "files/paths.h"
#include "files/testfakes.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

using testing::DenyingFileSystem;
using testing::FakeUserSystem;

std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

struct BrowseFixture : ::testing::Test {
  FakeUserSystem sys;
  DenyingFileSystem fs;
  SignedInUser user{sys, fs};
  qva::testing::TempDir dir;
  std::vector<FsEntry> drives{{.name = "C:\\", .dir = true}, {.name = "D:\\", .dir = true}};
  DriveLister driveLister = [this] {
    EXPECT_EQ(sys.impersonating, 1);  // read as the user
    return drives;
  };
};

TEST_F(BrowseFixture, BlankPathListsTheDrives) {
  for (std::string blank : {"", "   ", "\t", "\xC2\xA0", "\xE3\x80\x80"}) {  // U+00A0, U+3000
    auto l = listDir(user, blank, driveLister);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->path, "");
    EXPECT_EQ(l->up, "");
    EXPECT_EQ(l->entries, drives);
  }
}

TEST_F(BrowseFixture, NobodySignedInCannotBrowseAnything) {
  sys.nobodySignedIn = true;
  for (std::string path : {std::string(), dir.path()}) {
    auto l = listDir(user, path, driveLister);
    ASSERT_FALSE(l);
    EXPECT_EQ(friendlyFSError(l.error()), textNobodyToBrowse);
  }
}

TEST_F(BrowseFixture, ListsAFolderWithItsParent) {
  ASSERT_TRUE(fs::writeFile(dir.file("b.txt"), "12345"));
  ASSERT_TRUE(fs::makeDirs(dir.file("Sub")));
  auto l = listDir(user, dir.path() + fs::separator, driveLister);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->path, dir.path());
  EXPECT_EQ(l->up, parentPath(dir.path()));
  ASSERT_EQ(names(l->entries), (std::vector<std::string>{"Sub", "b.txt"}));
  EXPECT_TRUE(l->entries[0].dir);
  EXPECT_EQ(l->entries[0].size, 0);
  EXPECT_FALSE(l->entries[1].dir);
  EXPECT_EQ(l->entries[1].size, 5);
  // Whole seconds with the local offset.
  EXPECT_TRUE(std::regex_match(l->entries[1].mod, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << l->entries[1].mod;
  // An empty folder: an empty list.
  auto empty = listDir(user, dir.file("Sub"), driveLister);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(sys.impersonating, 0);
}

TEST_F(BrowseFixture, ErrorsAndTheirTexts) {
  ASSERT_TRUE(fs::writeFile(dir.file("a.txt"), "x"));
  auto file = listDir(user, dir.file("a.txt"), driveLister);
  ASSERT_FALSE(file);
  EXPECT_EQ(friendlyFSError(file.error()), dir.file("a.txt") + " is not a folder");

  auto gone = listDir(user, dir.file("gone"), driveLister);
  ASSERT_FALSE(gone);
  EXPECT_EQ(friendlyFSError(gone.error()), textNoSuchFolder);

  ASSERT_TRUE(fs::makeDirs(dir.file("locked")));
  fs.deny(dir.file("locked"));
  auto denied = listDir(user, dir.file("locked"), driveLister);
  ASSERT_FALSE(denied);
  EXPECT_EQ(friendlyFSError(denied.error()), textAccessDenied);

  // An entry whose attributes cannot be read is left out.
  fs.deny(dir.file("a.txt"));
  ASSERT_TRUE(fs::writeFile(dir.file("b.txt"), "x"));
  auto skipped = listDir(user, dir.path(), driveLister);
  ASSERT_TRUE(skipped);
  // (locked is left out as well: its own attributes are denied.)
  EXPECT_EQ(names(skipped->entries), (std::vector<std::string>{"b.txt"}));
}

TEST_F(BrowseFixture, CapsInByteOrderThenSorts) {
  // 5,000 entries. In byte order the upper-case names come first, so the 2,000 kept are the files
  // M0000..M0999 and the folders Q0000..Q0999; the lower-case files (which a sort before the cap would
  // have put first among the files) are not among them.
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(fs::makeDirs(dir.file(fmt::format("Q{:04}", i))));
    want.push_back(fmt::format("Q{:04}", i));
  }
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(fs::writeFile(dir.file(fmt::format("M{:04}", i)), ""));
  for (int i = 0; i < 1000; ++i) want.push_back(fmt::format("M{:04}", i));
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(fs::writeFile(dir.file(fmt::format("a{:04}", i)), ""));
  auto l = listDir(user, dir.path(), driveLister);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), maxListedEntries);
  EXPECT_EQ(names(l->entries), want);
}

TEST(SortEntries, FoldersFirstByLowerCasedName) {
  std::vector<FsEntry> entries{{.name = "zebra"},        {.name = "\xC3\x89" "clair"}, {.name = "Zulu"},
                               {.name = "apple"},        {.name = "Beta", .dir = true},  {.name = "eclair"},
                               {.name = "alpha", .dir = true}, {.name = "\xC3\xA9" "cole"}, {.name = "Apple"}};
  sortEntries(entries);
  // "Apple" and "apple" compare equal and keep their order; É lower-cases to é, after every ASCII letter.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"alpha", "Beta", "apple", "Apple", "eclair", "zebra", "Zulu",
                                                      "\xC3\x89" "clair", "\xC3\xA9" "cole"}));
}

TEST(DriveEntries, MediaOnlyWhereTheyCanBeMissing) {
  // A: removable, empty. C: fixed. D: CD with a disc. E: CD, empty. Z: network.
  const std::uint32_t mask = 1u << 0 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 25;
  std::map<std::string, int> types{{"A:\\", 2}, {"C:\\", 3}, {"D:\\", 5}, {"E:\\", 5}, {"Z:\\", 4}};
  std::vector<std::string> touched;
  auto entries = driveEntries(
      mask, [&](const std::string& root) { return types[root]; },
      [&](const std::string& root) {
        touched.push_back(root);
        return root == "D:\\";
      });
  EXPECT_EQ(names(entries), (std::vector<std::string>{"C:\\", "D:\\", "Z:\\"}));
  for (const auto& e : entries) {
    EXPECT_TRUE(e.dir);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.mod, "");
  }
  EXPECT_EQ(touched, (std::vector<std::string>{"A:\\", "D:\\", "E:\\"}));  // fixed and network drives untouched
}

TEST(FriendlyFSError, OnlyDirectCodesGetFriendlyWords) {
  const Error denied = pathError("open", "C:\\x", accessDeniedCode());
  const Error missing = pathError("open", "C:\\x", notFoundCode());
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {denied, std::string(textAccessDenied)},
      {systemError(accessDeniedCode()), std::string(textAccessDenied)},
      {missing, std::string(textNoSuchFolder)},
      // Deeper wrapping keeps the error's own text.
      {wrap(denied, "list"), "list: " + denied.message()},
      {wrap(missing, "list"), "list: " + missing.message()},
      {wrap(wrap(errNobodySignedIn(), "a"), "b"), std::string(textNobodyToBrowse)},
      {Error("something else"), "something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyFSError(c.err), c.want) << c.err.message();
#ifdef _WIN32
  for (std::uint32_t code : {2u, 3u, 53u}) EXPECT_EQ(friendlyFSError(pathError("open", "C:\\x", code)), textNoSuchFolder);
  EXPECT_EQ(friendlyFSError(pathError("open", "C:\\x", 5)), textAccessDenied);
#endif
}

}  // namespace
}  // namespace qva::files
