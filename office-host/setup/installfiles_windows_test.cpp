// A staged copy placed over a running executable: a copy of this test program started suspended holds its
// image.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/wide.h"
#include "setup/installfiles.h"
#include "testing/tempdir.h"

namespace qva::setup {
namespace {

TEST(ReplaceExeWindows, ARunningExecutableIsReplacedAndTheMovedAsideCopySweptLater) {
  qva::testing::TempDir dir;
  auto self = fs::exePath();
  ASSERT_TRUE(self);
  const std::string dst = dir.file(std::string(exeFileName)), src = dir.file("download.exe");
  ASSERT_TRUE(copyFile(*self, dst));
  ASSERT_TRUE(fs::writeFile(src, "the new program"));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + widen(dst) + L"\"";
  ASSERT_TRUE(CreateProcessW(widen(dst).c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  // The image of a running program cannot be replaced, and the failed copy leaves it whole.
  const bool directCopyWorked = static_cast<bool>(copyFile(src, dst));
  const bool targetWhole = fs::readFile(dst, 1 << 30).value_or("") == fs::readFile(*self, 1 << 30).value_or("-");
  auto staged = stageExe(fs::readFile(src).value_or(""), dst, "20260105-070409");
  ASSERT_TRUE(staged) << staged.error().message();
  auto r = replaceExe(*staged, dst, "20260105-070409");
  const std::string aside = dst + ".old-20260105-070409";
  // Nor can it be deleted while it runs: the moved-aside copy stays for the sweep.
  const bool asideLeft = fs::exists(aside);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  EXPECT_FALSE(directCopyWorked);
  EXPECT_TRUE(targetWhole);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs::readFile(dst).value_or(""), "the new program");
  EXPECT_TRUE(asideLeft);
  sweepOldExes(nativeTreeOps(), dir.path());
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(dst));
}

}  // namespace
}  // namespace qva::setup
