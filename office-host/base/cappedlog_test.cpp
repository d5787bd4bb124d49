#include "base/cappedlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/logger.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

std::string contents(const std::string& path) { return fs::readFile(path).value_or("<missing>"); }

class CappedLogTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.file("host.log");
  std::string older = path + ".1";

  std::unique_ptr<CappedLog> open(std::int64_t max) {
    auto log = CappedLog::open(path, max);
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
  ASSERT_TRUE(log->write("c"));
  EXPECT_EQ(contents(older), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(contents(path), "c");
}

TEST_F(CappedLogTest, AWriteLongerThanTheCapGoesWholeIntoAFreshFile) {
  auto log = open(100);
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
  auto b = open(1 << 20);
  ASSERT_TRUE(a->write("a1\n"));
  ASSERT_TRUE(b->write("b1\n"));
  ASSERT_TRUE(a->write("a2\n"));
  EXPECT_EQ(contents(path), "a1\nb1\na2\n");
}

// A rename that fails as it does when another process holds the file open without delete sharing.
struct BlockedRename {
  std::shared_ptr<std::atomic<bool>> blocked = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);
  CappedLogFiles files() const {
    CappedLogFiles f;
    f.rename = [blocked = blocked, attempts = attempts](const std::string& from, const std::string& to) -> Result<void> {
      ++*attempts;
      if (*blocked) return fail("rename " + from + " " + to + ": The process cannot access the file because it is being used by another process.");
      return fs::renameFile(from, to);
    };
    return f;
  }
};

TEST_F(CappedLogTest, AFileThatCannotMoveIsRetriedAndNeverPassesTwiceTheCap) {
  struct Case {
    const char* name;
    std::int64_t max;
    std::size_t line;
    int writes;
  } cases[] = {
      {"lines that divide the cap", 100, 25, 40},
      {"lines that do not", 100, 30, 40},
      {"long lines", 100, 70, 20},
      {"a line as long as the cap", 100, 100, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::removeFile(path);
    (void)fs::removeFile(older);
    BlockedRename rename;
    auto opened = CappedLog::open(path, c.max, rename.files());
    ASSERT_TRUE(opened);
    auto& log = *opened;
    std::int64_t largest = 0;
    int passedTheCap = 0;  // writes that found the file too full for them
    for (int i = 0; i < c.writes; ++i) {
      const std::int64_t before = fs::fileSize(path).value_or(0);
      if (before > 0 && before + static_cast<std::int64_t>(c.line) > c.max) ++passedTheCap;
      ASSERT_TRUE(log->write(std::string(c.line, static_cast<char>('a' + i % 26))));
      largest = std::max(largest, fs::fileSize(path).value_or(0));
    }
    EXPECT_LE(largest, 2 * c.max) << "bounded while the file cannot move";
    EXPECT_GT(largest, c.max) << "the real size was kept: the file grew past the cap before it was cut";
    EXPECT_EQ(*rename.attempts, passedTheCap) << "every write past the cap tries the rename again";
    EXPECT_FALSE(fs::exists(older));

    // The holder lets go: the next write past the cap rotates as usual.
    *rename.blocked = false;
    const std::string kept = contents(path);
    std::string line(c.line, '!');
    for (int i = 0; i < 5 && !fs::exists(older); ++i) ASSERT_TRUE(log->write(line));
    ASSERT_TRUE(fs::exists(older));
    EXPECT_EQ(contents(path), line);
    EXPECT_TRUE(contents(older).starts_with(kept));
  }
}

TEST_F(CappedLogTest, AtStartAFileThatCannotMoveIsCutOnceItReachesTwiceTheCap) {
  ASSERT_TRUE(fs::writeFile(path, std::string(190, 'o')));
  BlockedRename rename;
  auto log = CappedLog::open(path, 100, rename.files());
  ASSERT_TRUE(log);
  EXPECT_EQ(*rename.attempts, 1);
  ASSERT_TRUE((*log)->write(std::string(10, 'x')));  // 200: still within twice the cap
  EXPECT_EQ(fs::fileSize(path).value_or(0), 200);
  ASSERT_TRUE((*log)->write("y"));
  EXPECT_EQ(contents(path), "y");
}

TEST_F(CappedLogTest, ThePartOfAFailedWriteThatReachedTheFileIsCounted) {
  // The first write stops half-way; the next ones fill the file exactly to the cap, and only then
  // does a write rotate. Without the half counted, the file would pass the cap unrotated.
  CappedLogFiles files;
  auto failures = std::make_shared<int>(1);
  files.append = [failures](fs::AppendFile& f, std::string_view bytes, std::size_t* written) -> Result<std::size_t> {
    if (*failures == 0) return f.write(bytes, written);
    --*failures;
    (void)f.write(bytes.substr(0, bytes.size() / 2), written);
    return fail("write host.log: There is not enough space on the disk.");
  };
  auto log = CappedLog::open(path, 100, std::move(files));
  ASSERT_TRUE(log);
  EXPECT_FALSE((*log)->write(std::string(100, 'h')));
  EXPECT_EQ(contents(path), std::string(50, 'h'));
  ASSERT_TRUE((*log)->write(std::string(50, 'r')));
  EXPECT_FALSE(fs::exists(older)) << "exactly at the cap: no rotation";
  ASSERT_TRUE((*log)->write("n"));
  EXPECT_EQ(contents(older), std::string(50, 'h') + std::string(50, 'r'));
  EXPECT_EQ(contents(path), "n");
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

// The process's log, as the agent (host.log) and the service (service.log) open it.
TEST(OpenCappedLog, LinesGoToLogsNameBesideTheExecutableElseStandardErrorAlone) {
  log::setPrefix(std::string(log::programPrefix));
  for (const char* name : {"host.log", "service.log"}) {
    SCOPED_TRACE(name);
    testing::TempDir exe;
    openCappedLog(exe.path(), name);
    log::line("agent: a line for the file");
    EXPECT_NE(contents(fs::join(fs::join(exe.path(), "logs"), name)).find("quelmar-veraduz-azirer: agent: a line for the file\n"),
              std::string::npos)
        << "the folder is made and the line written";
    // The file let go before its folder goes: Windows removes no open file.
    log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
  }
  // Where the folder cannot be made the destinations stay as they were.
  testing::TempDir exe;
  ASSERT_TRUE(fs::writeFile(exe.file("logs"), "a file where the folder should be"));
  auto capture = std::make_shared<testing::LogCapture>();
  log::setDestinations({capture});
  openCappedLog(exe.path(), "host.log");
  log::line("agent: still here");
  EXPECT_EQ(capture->lines(), std::vector<std::string>{"agent: still here"});
  log::setDestinations({std::shared_ptr<Writer>(&stderrWriter(), [](Writer*) {})});
}

}  // namespace
}  // namespace qva
