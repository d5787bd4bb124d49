#pragma once
// Removing the installation folder, and the uninstall question.
//
// The removal never goes through a link: a symbolic link or junction met inside the folder is removed as
// a link, and whatever it points to stays. Before anything is removed, the target must be an absolute path
// whose last part is exactly the product's folder name, so a wrong or unset path can never remove a drive
// or a parent folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "setup/console.h"

namespace qva::setup {

// The installation folder's own name under Program Files.
inline constexpr std::string_view productFolderName = "Quelmar Veraduz Azirer";

enum class PathStyle { windows, posix };
// The style of the paths of this build.
#ifdef _WIN32
inline constexpr PathStyle nativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle nativePathStyle = PathStyle::posix;
#endif

// Windows: "X:\..." or "\\server\share..."; posix: "/...".
bool isAbsolutePath(std::string_view path, PathStyle style);

// Nothing when dir may be removed: absolute, not a root, and its last part exactly productFolderName.
Result<void> checkRemovalTarget(std::string_view dir, PathStyle style);

// The file system as the removal sees it; a link is reported as a link, never as what it points to.
class TreeOps {
 public:
  enum class Kind { file, dir, link };
  struct Entry {
    std::string name;
    Kind kind;
  };
  virtual ~TreeOps() = default;
  // The kind of path itself (not followed); errNotExist when there is nothing.
  virtual Result<Kind> kindOf(const std::string& path) = 0;
  // The entries of a folder, without "." and ".."; fails rather than list through a link.
  virtual Result<std::vector<Entry>> list(const std::string& dir) = 0;
  virtual Result<void> removeFile(const std::string& path) = 0;
  virtual Result<void> removeEmptyDir(const std::string& dir) = 0;
  // Removes the link itself (a file link, a folder link or a junction).
  virtual Result<void> removeLink(const std::string& path) = 0;
};

// The platform's file system: lstat and unlink on Linux; attributes, reparse points and
// DeleteFileW/RemoveDirectoryW on Windows.
TreeOps& nativeTreeOps();

// Removes path and everything under it without following links; path itself may be a link, and then only
// the link goes. Nothing there is success. On failures it goes on with the rest and returns the first.
Result<void> removeTree(TreeOps& ops, const std::string& path, PathStyle style = nativePathStyle);

// What removeInstallDir did.
enum class InstallDirRemoval {
  absent,       // there was no folder
  removed,      // the folder is gone
  allButSelf,   // everything but the running executable is gone; the folder goes once this process has ended
};

// Removes the installation folder. When the running executable lies in it (runningExe's folder equals
// installDir, ignoring case on Windows), every entry but that executable is removed, errors ignored, and the
// rest is left to a remover that runs after this process (allButSelf). Otherwise the whole folder goes.
Result<InstallDirRemoval> removeInstallDir(TreeOps& ops, const std::string& installDir,
                                           const std::optional<std::string>& runningExe,
                                           PathStyle style = nativePathStyle);

// The uninstall question's answer: only an answer starting with "y" in either case goes ahead; an empty
// answer, any other answer and failed input remove nothing.
bool uninstallConfirmed(const Result<std::string>& answer);

// Shows what uninstalling removes and asks "Uninstall? (y/N): "; when the answer is not yes, prints
// "Nothing was removed." and returns false.
bool confirmUninstall(const ConsoleIO& io);

}  // namespace qva::setup
