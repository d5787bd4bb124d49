// The Windows .part files and outbox handles against the file system itself (under Wine here).
#include <windows.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/wide.h"
#include "files/outbox.h"
#include "files/receive.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

std::string slurp(const std::string& path) { return fs::readFile(path).value_or("<missing>"); }

TEST(PartFileWindows, WrittenRenamedNeverOverRenamedAndDiscarded) {
  testing::TempDir tmp;
  auto part = partFileSystem().create(tmp.file("a.txt.part"));
  ASSERT_TRUE(part) << part.error().message();
  ASSERT_TRUE((*part)->write("hello"));
  ASSERT_TRUE((*part)->endWriting());
  // The taken name appears after the part file is open, so the clash is met by rename itself.
  ASSERT_TRUE(fs::writeFile(tmp.file("a.txt"), "theirs"));
  EXPECT_FALSE((*part)->rename(tmp.file("a.txt")));  // never replaces
  EXPECT_EQ(slurp(tmp.file("a.txt")), "theirs");
  // The refused rename left the handle open and renamed_ unset, so the same object can try another
  // name.
  ASSERT_TRUE((*part)->rename(tmp.file("a (2).txt")));
  (*part)->discard();
  // After a rename, discard only closes the handle. That comes before this read because the handle
  // holds write and delete access, which shuts out a reader that does not share both.
  EXPECT_EQ(slurp(tmp.file("a (2).txt")), "hello");
  EXPECT_FALSE(fs::exists(tmp.file("a.txt.part")));

  auto dropped = partFileSystem().create(tmp.file("b.txt.part"));
  ASSERT_TRUE(dropped);
  ASSERT_TRUE((*dropped)->write("x"));
  (*dropped)->discard();
  EXPECT_FALSE(fs::exists(tmp.file("b.txt.part")));
  EXPECT_FALSE((*dropped)->write("y"));  // after a discard a write fails cleanly
}

// A .part name that is already there is never emptied unless it is an unheld leftover of ours: one
// another transfer holds, and one of the user's (unmarked: this volume has no named streams under Wine,
// where no .part is ever marked, so no leftover is ever taken over there), are left as they are.
TEST(PartFileWindows, ANameInUseOrOfTheUsersIsLeftAsItIs) {
  testing::TempDir tmp;
  ASSERT_TRUE(fs::writeFile(tmp.file("thesis.docx.part"), "chapter one"));
  auto users = partFileSystem().create(tmp.file("thesis.docx.part"));
  ASSERT_FALSE(users);
  EXPECT_TRUE(users.error().is(errPartTaken()));
  EXPECT_EQ(slurp(tmp.file("thesis.docx.part")), "chapter one");

  auto held = partFileSystem().create(tmp.file("a.txt.part"));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE((*held)->write("mine"));
  auto second = partFileSystem().create(tmp.file("a.txt.part"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(errPartTaken()));
  ASSERT_TRUE((*held)->endWriting());
  ASSERT_TRUE((*held)->rename(tmp.file("a.txt")));
  (*held)->discard();
  EXPECT_EQ(slurp(tmp.file("a.txt")), "mine");
}

TEST(PartFileWindows, ASecondNameOfAnotherFileIsRefusedUncut) {
  testing::TempDir tmp;
  testing::TempDir elsewhere;
  const std::string sentinel = elsewhere.file("sentinel");
  ASSERT_TRUE(fs::writeFile(sentinel, "keep me"));
  ASSERT_TRUE(CreateHardLinkW(widen(tmp.file("a.txt.part")).c_str(), widen(sentinel).c_str(), nullptr));
  auto part = partFileSystem().create(tmp.file("a.txt.part"));
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().is(errPartTaken()));
  EXPECT_EQ(slurp(sentinel), "keep me");
}

TEST(OutboxWindows, RemovedThroughItsHandleOnlyWhileItIsStillTheSameFile) {
  testing::TempDir tmp;
  const std::string path = tmp.file("a.bin");
  ASSERT_TRUE(fs::writeFile(path, "payload"));
  {
    auto src = outboxFileSystem().open(path, true);
    ASSERT_TRUE(src) << src.error().message();
    char buf[16];
    auto n = (*src)->read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "payload");
    ASSERT_TRUE((*src)->removeIfSame());
  }
  // Checked after the block has destroyed src, since a file marked for deletion can keep its name
  // until its last handle closes.
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(fs::writeFile(path, "payload"));
  auto src = outboxFileSystem().open(path, true);
  ASSERT_TRUE(src);
  ASSERT_TRUE(fs::renameFile(path, path + ".moved"));
  ASSERT_TRUE(fs::writeFile(path, "a new file"));
  // src still holds the file now named a.bin.moved, while the old path names another file, so
  // neither may be deleted.
  EXPECT_FALSE((*src)->removeIfSame());
  // Released first, so that a deletion pending on the handle would show in the reads below.
  src->reset();
  EXPECT_EQ(slurp(path), "a new file");
  EXPECT_EQ(slurp(path + ".moved"), "payload");
}

TEST(OutboxWindows, ListsSizesAndFolders) {
  testing::TempDir tmp;
  ASSERT_TRUE(fs::writeFile(tmp.file("b.txt"), "12345"));
  ASSERT_TRUE(fs::makeDirs(tmp.file("sub")));
  auto list = outboxFileSystem().list(tmp.path());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Matched by name, so the listing order does not matter.
  for (const auto& e : *list) {
    if (e.name == "b.txt") {
      EXPECT_FALSE(e.dir);
      EXPECT_EQ(e.size, 5);
    } else {
      EXPECT_EQ(e.name, "sub");
      EXPECT_TRUE(e.dir);
    }
  }
}

}  // namespace
}  // namespace qva::files
