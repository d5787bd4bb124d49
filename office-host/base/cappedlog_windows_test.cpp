// The capped log against a real reader that holds the file open without delete sharing, as a log
// viewer or an editor may: the file cannot move, and must stay bounded all the same.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/cappedlog.h"
#include "base/wide.h"
#include "testing/tempdir.h"

namespace qva {
namespace {

TEST(CappedLogWindows, AReaderWithoutDeleteSharingCannotMakeTheLogGrowWithoutBound) {
  testing::TempDir dir;
  const std::string path = dir.file("host.log");
  constexpr std::int64_t cap = 1000;
  auto opened = CappedLog::open(path, cap);
  ASSERT_TRUE(opened);
  auto& log = *opened;
  ASSERT_TRUE(log->write("first line\n"));

  // Read and write sharing, as it must to open a file the log is appending to; no delete sharing.
  HANDLE reader = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const std::string line = std::string(69, 'x') + "\n";
  std::int64_t largest = 0;
  for (int i = 0; i < 100; ++i) {  // seven times the cap
    ASSERT_TRUE(log->write(line));
    largest = std::max(largest, fs::fileSize(path).value_or(0));
  }
  EXPECT_FALSE(fs::exists(path + ".1")) << "the file could not move while held";
  EXPECT_GT(largest, cap);
  EXPECT_LE(largest, 2 * cap);
  CloseHandle(reader);

  // Let go of: the next write past the cap rotates.
  for (int i = 0; i < 30 && !fs::exists(path + ".1"); ++i) ASSERT_TRUE(log->write(line));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_LE(fs::fileSize(path).value_or(cap + 1), cap);
}

}  // namespace
}  // namespace qva
