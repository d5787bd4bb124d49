// The removal on a real Linux file system: links to a sentinel folder and file outside the installation
// folder are removed as links, and what they point to survives.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "setup/removal.h"
#include "testing/tempdir.h"

namespace qva::setup {
namespace {

// SetUp builds a new installation and new sentinels before each test, so a test may remove or move
// the folder without affecting the next one. A failed ASSERT in SetUp keeps the test body from
// running, so no removal starts on a half-built tree.
class LinkedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    install = tmp.file(std::string(productFolderName));
    sentinel = tmp.file("sentinel");
    ASSERT_TRUE(fs::makeDirs(fs::join(sentinel, "deep")));
    ASSERT_TRUE(fs::writeFile(fs::join(sentinel, "keep.txt"), "keep"));
    ASSERT_TRUE(fs::writeFile(fs::join(sentinel, "deep/keep2.txt"), "keep"));
    ASSERT_TRUE(fs::writeFile(tmp.file("sentinel-file"), "keep"));

    ASSERT_TRUE(fs::makeDirs(fs::join(install, "logs")));
    ASSERT_TRUE(fs::makeDirs(fs::join(install, "state/nested")));
    ASSERT_TRUE(fs::writeFile(fs::join(install, exeName), "exe"));
    ASSERT_TRUE(fs::writeFile(fs::join(install, "config.json"), "{}"));
    ASSERT_TRUE(fs::writeFile(fs::join(install, "logs/host.log"), "log"));
    // A read-only file in a folder: still removable, as the folder is writable.
    ASSERT_TRUE(fs::writeFile(fs::join(install, "state/nested/ro"), "x"));
    ASSERT_EQ(chmod(fs::join(install, "state/nested/ro").c_str(), 0400), 0);
    // If this link were followed, the removal would empty the sentinel folder, including the
    // nested deep/keep2.txt.
    ASSERT_EQ(symlink(sentinel.c_str(), fs::join(install, "state/to-folder").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("sentinel-file").c_str(), fs::join(install, "state/nested/to-file").c_str()), 0);
    // A link to nothing must still be seen and removed. A lookup that followed it would report
    // nothing there, and the leftover entry would then keep the folder from being removed.
    ASSERT_EQ(symlink("/nowhere/at/all", fs::join(install, "dangling").c_str()), 0);
  }

  // A sentinel that cannot be read becomes an empty string, so a lost file shows up as a plain
  // mismatch with "keep".
  void expectSentinelsWhole() {
    EXPECT_EQ(fs::readFile(fs::join(sentinel, "keep.txt")).value_or(""), "keep");
    EXPECT_EQ(fs::readFile(fs::join(sentinel, "deep/keep2.txt")).value_or(""), "keep");
    EXPECT_EQ(fs::readFile(tmp.file("sentinel-file")).value_or(""), "keep");
  }

  // Uses lstat so that a link counts as present even when its target is missing; stat would report
  // the dangling link as gone while it was still there.
  static bool present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  qva::testing::TempDir tmp;
  std::string install, sentinel;
  const std::string exeName = "quelmar-veraduz-azirer";
};

TEST_F(LinkedInstall, FromElsewhereTheFolderGoesAndTheLinkedSentinelsStay) {
  // The running executable has the same file name but another folder, so nothing in the
  // installation is held back. The downloads folder is never created; only the path matters here.
  auto r = removeInstallDir(nativeTreeOps(), install, tmp.file("downloads/quelmar-veraduz-azirer"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, InstallDirRemoval::removed);
  EXPECT_FALSE(present(install));
  expectSentinelsWhole();
  // Again: nothing there is no error.
  EXPECT_EQ(removeInstallDir(nativeTreeOps(), install, std::nullopt).value(), InstallDirRemoval::absent);
}

TEST_F(LinkedInstall, FromInsideOnlyTheRunningExecutableStays) {
  auto r = removeInstallDir(nativeTreeOps(), install, fs::join(install, exeName));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, InstallDirRemoval::allButSelf);
  EXPECT_TRUE(present(fs::join(install, exeName)));
  for (const char* gone : {"config.json", "logs", "state", "dangling"}) EXPECT_FALSE(present(fs::join(install, gone))) << gone;
  expectSentinelsWhole();
}

TEST_F(LinkedInstall, TheFolderItselfALinkOnlyTheLinkGoes) {
  const std::string elsewhere = tmp.file("elsewhere");
  // The real tree moves away and a link takes its place, so the path still ends in the product's
  // folder name and passes the target check.
  ASSERT_EQ(rename(install.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), install.c_str()), 0);
  ASSERT_TRUE(removeInstallDir(nativeTreeOps(), install, std::nullopt));
  EXPECT_FALSE(present(install));
  // The moved tree keeps its content, which shows that the removal did not work through the link.
  EXPECT_TRUE(present(fs::join(elsewhere, "config.json")));
}

TEST_F(LinkedInstall, AWrongTargetRemovesNothing) {
  // The parent folder, a sibling, a folder inside the installation and the root: each is absolute,
  // but none ends in the product's folder name.
  for (const std::string& target : {tmp.path(), sentinel, fs::join(install, "logs"), std::string("/")}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(removeInstallDir(nativeTreeOps(), target, std::nullopt));
  }
  EXPECT_TRUE(present(fs::join(install, "logs/host.log")));
  expectSentinelsWhole();
}

// The same folder lists under its real name and fails under the link, so the failure comes from
// the link and not from the folder.
TEST(PosixTreeOps, ListingAFolderThroughALinkFails) {
  qva::testing::TempDir tmp;
  ASSERT_TRUE(fs::makeDirs(tmp.file("real")));
  ASSERT_EQ(symlink(tmp.file("real").c_str(), tmp.file("link").c_str()), 0);
  EXPECT_TRUE(nativeTreeOps().list(tmp.file("real")));
  EXPECT_FALSE(nativeTreeOps().list(tmp.file("link")));
  EXPECT_EQ(nativeTreeOps().kindOf(tmp.file("link")).value(), TreeOps::Kind::link);
}

}  // namespace
}  // namespace qva::setup
