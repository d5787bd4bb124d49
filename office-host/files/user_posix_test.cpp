// The Linux build's stand-ins for the signed-in user, through the stand-ins' folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "files/user.h"
#include "testing/tempdir.h"

namespace qva::files {
namespace {

// Points QUELMAR_DEV_DIR at a fresh folder for one test and puts the earlier value back
// afterwards; an empty earlier value is restored as unset.
struct StandInFixture : ::testing::Test {
  qva::testing::TempDir dir;
  std::string old;
  StandInFixture() {
    if (const char* v = std::getenv("QUELMAR_DEV_DIR")) old = v;
    ::setenv("QUELMAR_DEV_DIR", dir.path().c_str(), 1);
  }
  ~StandInFixture() override {
    if (old.empty()) ::unsetenv("QUELMAR_DEV_DIR");
    else ::setenv("QUELMAR_DEV_DIR", old.c_str(), 1);
  }
};

TEST_F(StandInFixture, DesktopNobodyAndDiskFree) {
  SignedInUser& user = signedInUser();
  // No "desktop" file exists yet, so the lookup itself creates the Desktop folder that the next
  // line finds.
  EXPECT_EQ(destination(user).value_or(""), dir.file("Desktop"));
  EXPECT_TRUE(fs::exists(dir.file("Desktop")));

  ASSERT_TRUE(fs::makeDirs(dir.file("elsewhere")));
  // The trailing newline must be stripped, or the path would not match an existing folder.
  ASSERT_TRUE(fs::writeFile(dir.file("desktop"), dir.file("elsewhere") + "\n"));
  EXPECT_EQ(destination(user).value_or(""), dir.file("elsewhere"));

  ASSERT_TRUE(fs::writeFile(dir.file("nobody-signed-in"), ""));
  EXPECT_TRUE(destination(user).error().is(errNobodySignedIn()));
  EXPECT_TRUE(user.mkdirAsUser(dir.file("x")).error().is(errNobodySignedIn()));
  ASSERT_TRUE(fs::removeFile(dir.file("nobody-signed-in")));
  EXPECT_TRUE(user.mkdirAsUser(dir.file("x")));

  EXPECT_TRUE(user.diskFree(dir.path()).has_value());
  ASSERT_TRUE(fs::writeFile(dir.file("disk-free"), "1610612736\n"));
  // The figure applies to whatever folder is asked about, here the root.
  EXPECT_EQ(user.diskFree("/"), 1610612736);
  ASSERT_TRUE(fs::writeFile(dir.file("disk-free"), "lots"));
  // Text that is not a number counts as unknown, not as zero bytes free.
  EXPECT_EQ(user.diskFree("/"), std::nullopt);
}

}  // namespace
}  // namespace qva::files
