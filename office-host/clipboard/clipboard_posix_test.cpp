// The Linux stand-in's contract: the file `clipboard` in the stand-ins' folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/fs.h"
#include "clipboard/clipboard.h"
#include "testing/tempdir.h"

namespace qva::clipboard {
namespace {

// Points QUELMAR_DEV_DIR at a temporary folder for each test. The clipboard object is the single
// one of the process, so the state it last saw carries over from test to test; tests therefore
// compare sequence numbers and never expect a particular value.
class StandInClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* before = std::getenv("QUELMAR_DEV_DIR")) saved = before;
    ::setenv("QUELMAR_DEV_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    // saved stays empty when the variable was not set, which tells that case from one set to an
    // empty string.
    if (saved)
      ::setenv("QUELMAR_DEV_DIR", saved->c_str(), 1);
    else
      ::unsetenv("QUELMAR_DEV_DIR");
  }

  std::string file() const { return fs::join(dir.path(), "clipboard"); }
  void setMtime(std::time_t sec, long nsec) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  }
  // Whether the sequence number moved since the last call.
  bool changed() {
    const std::uint64_t now = clipboard->sequence();
    const bool moved = now != last;
    // Each call moves the baseline, so a second call with no change in between returns false.
    last = now;
    return moved;
  }

  testing::TempDir dir;
  std::optional<std::string> saved;
  // Must stay declared before last, whose initialiser calls it.
  std::shared_ptr<SystemClipboard> clipboard = systemClipboard();
  std::uint64_t last = clipboard->sequence();
};

// Walks one file through missing, written from outside, written by the clipboard, empty and
// removed. Each step must move the sequence number.
TEST_F(StandInClipboardTest, TheFileIsTheClipboard) {
  EXPECT_FALSE(changed());
  auto none = clipboard->readText();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoText())) << none.error().message();

  ASSERT_TRUE(fs::writeFile(file(), "copied\r\nhere \xC3\xA9"));
  EXPECT_TRUE(changed());
  EXPECT_FALSE(changed());
  EXPECT_EQ(clipboard->readText().value_or("?"), "copied\r\nhere \xC3\xA9");

  ASSERT_TRUE(clipboard->writeText("from\r\nthe viewer"));
  EXPECT_TRUE(changed());
  EXPECT_EQ(fs::readFile(file()).value_or("?"), "from\r\nthe viewer");

  // An empty file is still a text, so the read succeeds with an empty string, while the removal
  // below makes it fail.
  ASSERT_TRUE(fs::writeFile(file(), ""));
  EXPECT_TRUE(changed());
  EXPECT_EQ(clipboard->readText().value_or("?"), "");

  ASSERT_TRUE(fs::removeFile(file()));
  EXPECT_TRUE(changed());
  EXPECT_FALSE(clipboard->readText());
}

TEST_F(StandInClipboardTest, AnyChangeOfTheFileIsAChange) {
  ASSERT_TRUE(fs::writeFile(file(), "abc"));
  setMtime(1700000000, 5);
  // The result is ignored: the call only takes the new file as the baseline for the checks that
  // follow.
  changed();
  // Only the time.
  setMtime(1700000001, 5);
  EXPECT_TRUE(changed());
  // Only the content: same size, same time.
  ASSERT_TRUE(fs::writeFile(file(), "xyz"));
  // Putting the old time back leaves the content hash as the only part of the state that differs.
  setMtime(1700000001, 5);
  EXPECT_TRUE(changed());
  EXPECT_EQ(clipboard->readText().value_or("?"), "xyz");
  // Nothing.
  setMtime(1700000001, 5);
  EXPECT_FALSE(changed());
}

TEST_F(StandInClipboardTest, ContentReadsAsWindowsTextWould) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;
  } cases[] = {
      {"ends at the first NUL", std::string("before\0after", 12), "before"},
      {"ill-formed bytes become U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"1,048,578 bytes", std::string(maxClipboardDataBytes, 'm'), std::string(maxClipboardDataBytes, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::writeFile(file(), c.content));
    // No row expects "?", so a failed read shows up as a mismatch.
    EXPECT_EQ(clipboard->readText().value_or("?"), c.text);
  }
  // One byte more than the last row, which sits exactly on the limit and is accepted.
  ASSERT_TRUE(fs::writeFile(file(), std::string(maxClipboardDataBytes + 1, 'm')));
  auto refused = clipboard->readText();
  ASSERT_FALSE(refused);
  // The 512 is maxTextBytes / 1024, although the refusal is decided by maxClipboardDataBytes.
  EXPECT_EQ(refused.error().message(), "the clipboard text is larger than 512 KB");
}

}  // namespace
}  // namespace qva::clipboard
