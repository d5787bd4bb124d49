#include "agent/cappedlog.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/tempdir.h"

namespace qva {
namespace {

// A missing file reads as "<missing>", so it cannot be mistaken for an empty one in a comparison.
std::string contents(const std::string& path) { return fs::readFile(path).value_or("<missing>"); }

class CappedLogTest : public ::testing::Test {
 protected:
  // The order of these three fields matters: members are initialised as declared, path needs dir,
  // and older needs path.
  testing::TempDir dir;
  std::string path = dir.file("host.log");
  std::string older = path + ".1";

  std::unique_ptr<CappedLog> open(std::int64_t max) {
    auto log = CappedLog::open(path, max);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. After a failure the caller gets null.
    EXPECT_TRUE(log) << log.error().message();
    return log ? std::move(*log) : nullptr;
  }
};

TEST_F(CappedLogTest, WritesUpToTheCapStayInOneFileAndTheNextRotates) {
  auto log = open(100);
  ASSERT_TRUE(log->write(std::string(60, 'a')));
  ASSERT_TRUE(log->write(std::string(40, 'b')));  // exactly at the cap: no rotation
  EXPECT_FALSE(fs::exists(older));
  EXPECT_EQ(contents(path).size(), 100u);
  // The count stands at 100, and 100 + 1 passes the cap, so the full file moves away before this
  // byte is written.
  ASSERT_TRUE(log->write("c"));
  EXPECT_EQ(contents(older), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(contents(path), "c");
}

TEST_F(CappedLogTest, AWriteLongerThanTheCapGoesWholeIntoAFreshFile) {
  auto log = open(100);
  // The file is still empty, and an empty file is not rotated: that would only replace the older
  // generation with nothing. The 200 bytes therefore land in it whole, and the next write does the
  // rotating.
  auto n = log->write(std::string(200, 'x'));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 200u);
  EXPECT_EQ(contents(path).size(), 200u);
  EXPECT_FALSE(fs::exists(older));
  ASSERT_TRUE(log->write("y"));
  EXPECT_EQ(contents(older).size(), 200u);
  EXPECT_EQ(contents(path), "y");

  ASSERT_TRUE(log->write(std::string(300, 'z')));  // not split: rotates first, then lands whole
  EXPECT_EQ(contents(older), "y");
  EXPECT_EQ(contents(path), std::string(300, 'z'));
}

TEST_F(CappedLogTest, TheCapHoldsAcrossRestarts) {
  struct Case {
    // At open, a size equal to the cap already rotates, while during writing a file may fill
    // exactly to it. So 99 stays and takes "n" as its 100th byte, but 100 moves first and "n"
    // starts a fresh file.
    std::int64_t existing;
    bool rotatesAtOpen;
  } cases[] = {{99, false}, {100, true}, {150, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    (void)fs::removeFile(older);
    ASSERT_TRUE(fs::writeFile(path, std::string(static_cast<size_t>(c.existing), 'o')));
    auto log = open(100);
    EXPECT_EQ(fs::exists(older), c.rotatesAtOpen);
    ASSERT_TRUE(log->write("n"));
    std::string kept = c.rotatesAtOpen ? "" : std::string(static_cast<size_t>(c.existing), 'o');
    EXPECT_EQ(contents(path), kept + "n");
  }
}

TEST_F(CappedLogTest, AnExistingOlderGenerationIsReplacedNotAppendedTo) {
  ASSERT_TRUE(fs::writeFile(older, "ancient\n"));
  auto log = open(10);
  ASSERT_TRUE(log->write("0123456789"));
  // The ten digits filled the file exactly; 10 + 4 passes the cap, and the rename puts them in
  // place of the "ancient" text.
  ASSERT_TRUE(log->write("next"));
  EXPECT_EQ(contents(older), "0123456789");
  EXPECT_EQ(contents(path), "next");
}

TEST_F(CappedLogTest, OpenFailsWhenTheFolderIsMissing) {
  auto log = CappedLog::open(dir.file("no such folder/host.log"), 100);
  EXPECT_FALSE(log);
}

TEST_F(CappedLogTest, TwoWritersOnOneFileEachCountTheirOwnBytesAndLoseNothing) {
  // As when a second agent starts before it finds the first one running.
  auto a = open(1 << 20);
  // Both logs open the file while it is empty, so afterwards a has counted 6 bytes and b 3, though
  // the file holds 9. The cap is far too large here for that difference to cause a rotation.
  auto b = open(1 << 20);
  ASSERT_TRUE(a->write("a1\n"));
  ASSERT_TRUE(b->write("b1\n"));
  ASSERT_TRUE(a->write("a2\n"));
  EXPECT_EQ(contents(path), "a1\nb1\na2\n");
}

TEST_F(CappedLogTest, ConcurrentLinesStayWholeAcrossRotations) {
  auto log = open(1000);
  const std::string lineA = std::string(30, 'A') + "\n", lineB = std::string(30, 'B') + "\n";
  std::thread ta([&] {
    for (int i = 0; i < 300; ++i) (void)log->write(lineA);
  });
  std::thread tb([&] {
    for (int i = 0; i < 300; ++i) (void)log->write(lineB);
  });
  ta.join();
  tb.join();
  // A line is 31 bytes, so 32 of them (992) fit under the cap and a 33rd would make 1023. The 600
  // lines go through many rotations and only the last two generations remain to be checked. A
  // length that is no multiple of 31, or a mixed line, would mean that writes had interleaved.
  for (const std::string& file : {path, older}) {
    std::string text = contents(file);
    EXPECT_LE(text.size(), 1000u);
    ASSERT_EQ(text.size() % lineA.size(), 0u);
    for (size_t at = 0; at < text.size(); at += lineA.size()) {
      std::string line = text.substr(at, lineA.size());
      EXPECT_TRUE(line == lineA || line == lineB) << line;
    }
  }
}

}  // namespace
}  // namespace qva
