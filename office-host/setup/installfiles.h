#pragma once
// Putting the executable in place, and the service's command line.

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fs.h"
#include "setup/removal.h"

namespace qva::setup {

// The installed executable's file name, and the parts of a moved-aside copy's and of a staged new copy's
// names before their times.
inline constexpr std::string_view exeFileName = "quelmar-veraduz-azirer.exe";
inline constexpr std::string_view oldExeMarker = "quelmar-veraduz-azirer.exe.old-";
inline constexpr std::string_view newExeMarker = "quelmar-veraduz-azirer.exe.new-";
// Far above any build of the program, far below what a mistaken source could cost in memory.
inline constexpr std::int64_t maxExeBytes = std::int64_t{1} << 30;

// Copies src over dst without ever leaving a half-copied dst: the bytes go into a temporary file beside dst,
// flushed to disk, which is then renamed over dst. On failure dst is as it was.
Result<void> copyFile(const std::string& src, const std::string& dst);

// The file steps of replaceExe, for tests to fail on purpose: place puts the staged file at dst (a rename
// over it), rename moves the old dst aside.
struct ExeFileOps {
  std::function<Result<void>(const std::string& src, const std::string& dst)> place = fs::renameFile;
  std::function<Result<void>(const std::string& from, const std::string& to)> rename = fs::renameFile;
  std::function<Result<void>(const std::string& path)> remove = fs::removeFile;
};

// Writes bytes whole beside dst, as dst + ".new-" + stamp, flushed to disk, and returns that path: the
// new executable is complete before anything of the old installation is touched.
Result<std::string> stageExe(std::string_view bytes, const std::string& dst, std::string_view stamp);

// The local time as YYYYMMDD-hhmmss.
std::string timeStamp(const std::tm& local);
// timeStamp of the current local time.
std::string localTimeStamp();

// Puts the staged file src at dst. When that fails (the old executable still runs and cannot be
// replaced), dst is moved aside to dst + ".old-" + stamp, src is placed again, and the moved-aside file is
// deleted if it can be (a running executable cannot; sweepOldExes takes it next time). A failed move gives
// the first placing's error.
Result<void> replaceExe(const std::string& src, const std::string& dst, std::string_view stamp,
                        const ExeFileOps& ops = {});

// Deletes every entry of dir whose name holds "quelmar-veraduz-azirer.exe.old-" or a staged copy's
// "quelmar-veraduz-azirer.exe.new-" left by an installation that stopped half way; errors are ignored.
void sweepOldExes(TreeOps& ops, const std::string& dir);

// The service's command line: the executable, --service, --config and the configuration's path, each quoted
// by the rules Windows programs parse their command lines with (paths with blanks stand in double quotes).
std::string serviceCommandLine(std::string_view exe, std::string_view cfgPath);

}  // namespace qva::setup
