#include "base/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/fs_replace.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

TEST(Files, WriteTruncatesAndReadReturnsTheBytes) {
  testing::TempDir dir;
  // The name has a space and a euro sign in UTF-8, so a path conversion that loses non-ASCII text
  // fails here.
  const std::string path = dir.file("data \xe2\x82\xac.bin");
  // The length is given because the text contains a zero byte, at which a plain C string would end
  // after 17 bytes. It is longer than the second text, so a missing truncation would leave its
  // tail behind.
  ASSERT_TRUE(fs::writeFile(path, std::string("first line\nsecond\0line", 22)));
  ASSERT_TRUE(fs::writeFile(path, "short\n"));
  auto back = fs::readFile(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "short\n");  // LF stays LF on every platform
  // Five letters and one LF; a translation to CR LF would make it 7. The -1 stands for a failed
  // call, as no size is negative.
  EXPECT_EQ(fs::fileSize(path).value_or(-1), 6);
}

TEST(Files, ReadRefusesFilesOverTheLimit) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::writeFile(dir.file("big"), std::string(100, 'x')));
  // One byte under the size must fail, while a limit equal to the size is accepted below.
  auto r = fs::readFile(dir.file("big"), 99);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file too large"), std::string::npos);
  EXPECT_TRUE(fs::readFile(dir.file("big"), 100));
}

TEST(Files, MakeDirsCreatesEveryLevelAndAcceptsExistingOnes) {
  testing::TempDir dir;
  // Three missing levels, one with a space and one with a non-ASCII letter.
  const std::string deep = fs::join(fs::join(dir.file("a b"), "\xc3\xbc"), "c");
  ASSERT_TRUE(fs::makeDirs(deep));
  // The second call finds the whole path in place and must still succeed.
  ASSERT_TRUE(fs::makeDirs(deep));
  EXPECT_TRUE(fs::exists(deep));
  ASSERT_TRUE(fs::writeFile(dir.file("plain"), "x"));
  EXPECT_FALSE(fs::makeDirs(dir.file("plain")));  // a file is in the way
}

TEST(Files, RenameReplacesTheTarget) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::writeFile(dir.file("new"), "new"));
  ASSERT_TRUE(fs::writeFile(dir.file("old"), "old"));
  ASSERT_TRUE(fs::renameFile(dir.file("new"), dir.file("old")));
  EXPECT_EQ(fs::readFile(dir.file("old")).value_or(""), "new");
  EXPECT_FALSE(fs::exists(dir.file("new")));
  // The source is gone after the rename, and removing a missing file is an error, not a silent
  // success.
  EXPECT_FALSE(fs::removeFile(dir.file("new")));
}

TEST(Files, AppendFileAppendsAfterWhatIsThereAndAfterOtherWriters) {
  testing::TempDir dir;
  const std::string path = dir.file("log");
  ASSERT_TRUE(fs::writeFile(path, "abc"));
  auto first = fs::AppendFile::open(path);
  // Two handles on one file stand for two processes. If each kept its own write position from
  // opening, "22" would land on top of "1" at offset 3.
  auto second = fs::AppendFile::open(path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size().value_or(-1), 3);
  ASSERT_TRUE(first->write("1"));
  ASSERT_TRUE(second->write("22"));
  ASSERT_TRUE(first->write("333"));
  first->close();
  second->close();
  EXPECT_EQ(fs::readFile(path).value_or(""), "abc122333");
}

TEST(Files, AppendFileTruncatesInPlaceAndGoesOnAppending) {
  testing::TempDir dir;
  const std::string path = dir.file("log");
  auto f = fs::AppendFile::open(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("before"));
  ASSERT_TRUE(f->truncate());
  EXPECT_EQ(f->size().value_or(-1), 0);
  // Starts at a value the write cannot produce, which shows that the call sets it.
  std::size_t written = 99;
  ASSERT_TRUE(f->write("after", &written));
  EXPECT_EQ(written, 5u);
  f->close();
  // Had the write position stayed at 6 after the truncation, the file would begin with a gap of
  // zero bytes.
  EXPECT_EQ(fs::readFile(path).value_or(""), "after");
}

// Every file in dir whose name starts like a temporary file of path.
std::vector<std::string> leftovers(const std::string& dir, const std::string& path) {
  std::vector<std::string> found;
  const std::string prefix = fs::replaceTempPrefix(path);
  // Goes through u8string both ways, because on Windows a path built from a narrow string is read
  // in the local code page, not as UTF-8.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(std::u8string(dir.begin(), dir.end())))) {
    auto name = entry.path().u8string();
    std::string full(name.begin(), name.end());
    // Whole paths are compared, so dir must be spelled as it is within path.
    if (full.starts_with(prefix)) found.push_back(full);
  }
  return found;
}

TEST(Files, ReplaceFileSwapsTheWholeFile) {
  testing::TempDir dir;
  const std::string path = dir.file("config.json");
  ASSERT_TRUE(fs::replaceFile(path, "first"));  // no earlier file
  ASSERT_TRUE(fs::replaceFile(path, "new contents"));
  EXPECT_EQ(fs::readFile(path).value_or(""), "new contents");
  // With empty data both halves are empty, and the old contents must still go.
  ASSERT_TRUE(fs::replaceFile(path, ""));
  // The fallback differs from the expected empty text, so a failed read cannot pass.
  EXPECT_EQ(fs::readFile(path).value_or("?"), "");
  EXPECT_TRUE(leftovers(dir.path(), path).empty());
  // A folder in the way: the rename fails, and its temporary file goes.
  ASSERT_TRUE(fs::makeDirs(dir.file("a folder")));
  EXPECT_FALSE(fs::replaceFile(dir.file("a folder"), "x"));
  EXPECT_TRUE(leftovers(dir.path(), dir.file("a folder")).empty());
}

// Each round injects an error at one step and expects the same outcome. Even after the flush, with
// the new text complete in the temporary file, the target must be the old one, as the rename has
// not run yet.
TEST(Files, ReplaceFileStoppedAtAnyStepLeavesTheOldFileAndNoTemporaryOne) {
  const std::string text(10000, 'n');
  for (fs::ReplaceStep at : {fs::ReplaceStep::created, fs::ReplaceStep::halfWritten, fs::ReplaceStep::written,
                             fs::ReplaceStep::flushed}) {
    SCOPED_TRACE(static_cast<int>(at));
    testing::TempDir dir;
    const std::string path = dir.file("config.json");
    ASSERT_TRUE(fs::writeFile(path, "old and whole"));
    std::vector<std::string> temps;  // what was on disk when the fault struck
    fs::ReplaceOptions options{.faultForTesting = [&](fs::ReplaceStep step) -> Result<void> {
      // Earlier steps report success, so replaceFile gets as far as the chosen one.
      if (step != at) return {};
      // Recorded inside the hook, because replaceFile removes the temporary file before it
      // returns.
      temps = leftovers(dir.path(), path);
      return fail("killed");
    }};
    auto r = fs::replaceFile(path, text, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "killed");
    EXPECT_EQ(temps.size(), 1u) << "the new text goes to a file beside the old one";
    EXPECT_EQ(fs::readFile(path).value_or(""), "old and whole");
    EXPECT_TRUE(leftovers(dir.path(), path).empty());
  }
}

// The hook sees the file after the first write: 10 / 2 = 5 bytes. No target existed before, so
// none may exist after the failure.
TEST(Files, ReplaceFileHalfWayHasWrittenHalf) {
  testing::TempDir dir;
  const std::string path = dir.file("f");
  std::string seen;
  auto r = fs::replaceFile(path, "0123456789", {.faultForTesting = [&](fs::ReplaceStep step) -> Result<void> {
                             if (step != fs::ReplaceStep::halfWritten) return {};
                             auto temps = leftovers(dir.path(), path);
                             // Its size: Windows lets nobody else open the temporary file.
                             if (temps.size() == 1) seen = std::to_string(fs::fileSize(temps[0]).value_or(-1));
                             return fail("killed");
                           }});
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, "5");
  EXPECT_FALSE(fs::exists(path));
}

TEST(Files, TwoReplaceFileWritersAtOnceLeaveOneWholeText) {
  testing::TempDir dir;
  const std::string path = dir.file("config.json");
  // Different letters and lengths make a mixed or shortened result unequal to both texts.
  const std::string a(200000, 'a'), b(150000, 'b');
  // Whether the two calls overlap depends on scheduling, so the race is run repeatedly.
  for (int round = 0; round < 20; ++round) {
    // Both threads wait on this flag and so start their replacement at nearly the same time.
    std::atomic<bool> go{false};
    std::jthread ta([&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(fs::replaceFile(path, a));
    });
    std::jthread tb([&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(fs::replaceFile(path, b));
    });
    go = true;
    // Both writers must be done before the read, and before go, which they hold by reference, goes
    // out of scope.
    ta.join();
    tb.join();
    const std::string got = fs::readFile(path).value_or("");
    ASSERT_TRUE(got == a || got == b) << "a mix of " << got.size() << " bytes";
  }
  EXPECT_TRUE(leftovers(dir.path(), path).empty());
}

TEST(Files, TheProtectedAclNamesTheWriterUnlessItIsSystemOrAnAdministrator) {
  constexpr const char* user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    const char* writer;
    bool administrator;  // the writer's Administrators group is enabled (an elevated setup)
    std::string sddl;
  } cases[] = {
      {user, false, std::string("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + user + ")"},
      {user, true, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"S-1-5-18", false, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"S-1-5-18", true, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"S-1-5-32-544", false, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fs::detail::protectedAclSddl(c.writer, c.administrator), c.sddl) << c.writer << " " << c.administrator;
}

#ifndef _WIN32
TEST(Files, ReplaceFileSetsItsModeWhateverTheUmaskAndTheOldMode) {
  testing::TempDir dir;
  const std::string path = dir.file("config.json");
  struct Case {
    fs::FileAccess access;
    mode_t umask, oldMode, want;
  };
  const Case cases[] = {
      {fs::FileAccess::inherited, 0, 0644, 0600},
      {fs::FileAccess::adminsOnly, 0, 0644, 0600},
      {fs::FileAccess::othersRead, 077, 0600, 0644},
      {fs::FileAccess::othersRead, 0, 0600, 0644},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::writeFile(path, "old"));
    ASSERT_EQ(::chmod(path.c_str(), c.oldMode), 0);
    const mode_t before = ::umask(c.umask);
    ASSERT_TRUE(fs::replaceFile(path, "new", {.access = c.access}));
    ::umask(before);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << "umask " << c.umask << " access " << static_cast<int>(c.access);
  }
}
#endif

TEST(Paths, JoinAndDirName) {
  const char sep = fs::separator;
  const std::string s(1, sep);
  EXPECT_EQ(fs::join("a", "b"), "a" + s + "b");
  // A separator already at the end is not doubled.
  EXPECT_EQ(fs::join("a" + s, "b"), "a" + s + "b");
  EXPECT_EQ(fs::join("", "b"), "b");
  EXPECT_EQ(fs::dirName("a" + s + "b" + s + "c.exe"), "a" + s + "b");
  EXPECT_EQ(fs::dirName("c.exe"), ".");
  // The root keeps its separator, as an empty result would no longer name a folder.
  EXPECT_EQ(fs::dirName(s + "c.exe"), s);
#ifdef _WIN32
  EXPECT_EQ(fs::dirName("C:\\x.exe"), "C:\\");
  EXPECT_EQ(fs::dirName("C:\\Program Files\\Q\\x.exe"), "C:\\Program Files\\Q");
  EXPECT_EQ(fs::dirName("C:/a/x.exe"), "C:/a");
#endif
}

// The program's location is not known in advance, so the path is checked by its existence and the
// folder against dirName of it.
TEST(Paths, ExeDirIsTheFolderOfTheRunningProgram) {
  auto exe = fs::exePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(fs::exeDir(), fs::dirName(*exe));
}

}  // namespace
}  // namespace qva
