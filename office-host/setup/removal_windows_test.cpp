// The removal against the Windows file system (under Wine here): a junction and a folder symbolic link
// inside the installation folder are removed as links, and the sentinel folder they point to survives.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/wide.h"
#include "setup/removal.h"
#include "testing/tempdir.h"

namespace qva::setup {
namespace {

// A junction (mount point) at `link`, an empty folder made for it, pointing at the absolute folder target.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(widen(link).c_str(), nullptr)) return false;
  const std::wstring sub = L"\\??\\" + widen(target), print = widen(target);
  const std::size_t subBytes = sub.size() * sizeof(wchar_t), printBytes = print.size() * sizeof(wchar_t);
  // Tag, length, reserved; then the mount point's four offsets and lengths; then both names, each with a NUL.
  std::vector<unsigned char> buf(8 + 8 + subBytes + 2 + printBytes + 2, 0);
  auto put16 = [&](std::size_t at, std::size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(&buf[at], &w, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buf[0], &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, subBytes);
  put16(12, subBytes + 2);
  put16(14, printBytes);
  std::memcpy(&buf[16], sub.data(), subBytes);
  std::memcpy(&buf[16 + subBytes + 2], print.data(), printBytes);
  HANDLE h = CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                  &got, nullptr);
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(widen(link).c_str());
  return ok;
}

bool present(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    install = tmp.file(std::string(productFolderName));
    sentinel = tmp.file("sentinel");
    ASSERT_TRUE(fs::makeDirs(sentinel));
    ASSERT_TRUE(fs::writeFile(fs::join(sentinel, "keep.txt"), "keep"));
    ASSERT_TRUE(fs::makeDirs(fs::join(install, "logs")));
    ASSERT_TRUE(fs::writeFile(fs::join(install, "quelmar-veraduz-azirer.exe"), "exe"));
    ASSERT_TRUE(fs::writeFile(fs::join(install, "logs\\host.log"), "log"));
    ASSERT_TRUE(fs::writeFile(fs::join(install, "config.json"), "{}"));
    // A read-only file goes too.
    ASSERT_TRUE(SetFileAttributesW(widen(fs::join(install, "config.json")).c_str(), FILE_ATTRIBUTE_READONLY));
  }
  qva::testing::TempDir tmp;
  std::string install, sentinel;
};

TEST_F(WindowsInstall, FromElsewhereAndFromInside) {
  auto inside = removeInstallDir(nativeTreeOps(), install, fs::join(install, "QUELMAR-VERADUZ-AZIRER.EXE"));
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, InstallDirRemoval::allButSelf);
  EXPECT_TRUE(present(fs::join(install, "quelmar-veraduz-azirer.exe")));
  EXPECT_FALSE(present(fs::join(install, "config.json")));
  EXPECT_FALSE(present(fs::join(install, "logs")));

  auto elsewhere = removeInstallDir(nativeTreeOps(), install, tmp.file("download.exe"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_EQ(*elsewhere, InstallDirRemoval::removed);
  EXPECT_FALSE(present(install));
  EXPECT_EQ(removeInstallDir(nativeTreeOps(), install, std::nullopt).value(), InstallDirRemoval::absent);
}

TEST_F(WindowsInstall, LinksAreRemovedAsLinks) {
  const std::string junction = fs::join(install, "junction"), symlinkPath = fs::join(install, "logs\\symlink");
  // A link counts only when the sentinel is seen through it (measured: Wine 8 fails to set the junction's
  // reparse point, and its CreateSymbolicLinkW reports success without making anything).
  const bool haveJunction = makeJunction(junction, sentinel) && present(fs::join(junction, "keep.txt"));
  const bool haveSymlink = CreateSymbolicLinkW(widen(symlinkPath).c_str(), widen(sentinel).c_str(),
                                               SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */) != 0 &&
                           present(fs::join(symlinkPath, "keep.txt"));
  if (!haveJunction && !haveSymlink) GTEST_SKIP() << "this system makes neither junctions nor folder links";
  ASSERT_TRUE(removeInstallDir(nativeTreeOps(), install, std::nullopt));
  EXPECT_FALSE(present(install));
  EXPECT_EQ(fs::readFile(fs::join(sentinel, "keep.txt")).value_or(""), "keep");
  std::printf("junction: %s, folder symbolic link: %s\n", haveJunction ? "made" : "not made",
              haveSymlink ? "made" : "not made");
}

TEST(WindowsRemovalGuard, ADriveRootIsNeverATarget) {
  for (const char* target : {"C:\\", "C:", "C:\\Windows", "Quelmar Veraduz Azirer"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(removeInstallDir(nativeTreeOps(), target, std::nullopt));
  }
  EXPECT_TRUE(present("C:\\windows"));
}

}  // namespace
}  // namespace qva::setup
