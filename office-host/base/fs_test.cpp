#include "base/fs.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace qva {
namespace {

TEST(Files, WriteTruncatesAndReadReturnsTheBytes) {
  testing::TempDir dir;
  const std::string path = dir.file("data \xe2\x82\xac.bin");
  ASSERT_TRUE(fs::writeFile(path, std::string("first line\nsecond\0line", 22)));
  ASSERT_TRUE(fs::writeFile(path, "short\n"));
  auto back = fs::readFile(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "short\n");  // LF stays LF on every platform
  EXPECT_EQ(fs::fileSize(path).value_or(-1), 6);
}

TEST(Files, ReadRefusesFilesOverTheLimit) {
  testing::TempDir dir;
  ASSERT_TRUE(fs::writeFile(dir.file("big"), std::string(100, 'x')));
  auto r = fs::readFile(dir.file("big"), 99);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("file too large"), std::string::npos);
  EXPECT_TRUE(fs::readFile(dir.file("big"), 100));
}

TEST(Files, MakeDirsCreatesEveryLevelAndAcceptsExistingOnes) {
  testing::TempDir dir;
  const std::string deep = fs::join(fs::join(dir.file("a b"), "\xc3\xbc"), "c");
  ASSERT_TRUE(fs::makeDirs(deep));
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
  EXPECT_FALSE(fs::removeFile(dir.file("new")));
}

TEST(Files, AppendFileAppendsAfterWhatIsThereAndAfterOtherWriters) {
  testing::TempDir dir;
  const std::string path = dir.file("log");
  ASSERT_TRUE(fs::writeFile(path, "abc"));
  auto first = fs::AppendFile::open(path);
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

TEST(Files, ReplaceFileSwapsTheWholeFileOrLeavesTheOldOne) {
  testing::TempDir dir;
  const std::string path = dir.file("config.json");
  ASSERT_TRUE(fs::writeFile(path, "old"));
  ASSERT_TRUE(fs::replaceFile(path, "new contents"));
  EXPECT_EQ(fs::readFile(path).value_or(""), "new contents");
  EXPECT_FALSE(fs::exists(path + ".new"));
  // A folder where the temporary file would go: the write fails and the old file stays.
  ASSERT_TRUE(fs::makeDirs(path + ".new"));
  EXPECT_FALSE(fs::replaceFile(path, "lost?"));
  EXPECT_EQ(fs::readFile(path).value_or(""), "new contents");
}

TEST(Paths, JoinAndDirName) {
  const char sep = fs::separator;
  const std::string s(1, sep);
  EXPECT_EQ(fs::join("a", "b"), "a" + s + "b");
  EXPECT_EQ(fs::join("a" + s, "b"), "a" + s + "b");
  EXPECT_EQ(fs::join("", "b"), "b");
  EXPECT_EQ(fs::dirName("a" + s + "b" + s + "c.exe"), "a" + s + "b");
  EXPECT_EQ(fs::dirName("c.exe"), ".");
  EXPECT_EQ(fs::dirName(s + "c.exe"), s);
#ifdef _WIN32
  EXPECT_EQ(fs::dirName("C:\\x.exe"), "C:\\");
  EXPECT_EQ(fs::dirName("C:\\Program Files\\Q\\x.exe"), "C:\\Program Files\\Q");
  EXPECT_EQ(fs::dirName("C:/a/x.exe"), "C:/a");
#endif
}

TEST(Paths, ExeDirIsTheFolderOfTheRunningProgram) {
  auto exe = fs::exePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(fs::exeDir(), fs::dirName(*exe));
}

}  // namespace
}  // namespace qva
