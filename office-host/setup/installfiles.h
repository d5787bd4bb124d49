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

// The installed executable's file name, and the part of a moved-aside copy's name before its time.
inline constexpr std::string_view exeFileName = "quelmar-veraduz-azirer.exe";
inline constexpr std::string_view oldExeMarker = "quelmar-veraduz-azirer.exe.old-";

// Copies src over dst without ever leaving a half-copied dst: the bytes go into a temporary file beside dst,
// flushed to disk, which is then renamed over dst. On failure dst is as it was.
Result<void> copyFile(const std::string& src, const std::string& dst);

// The file steps of replaceExe, for tests to fail on purpose.
struct ExeFileOps {
  std::function<Result<void>(const std::string& src, const std::string& dst)> copy = copyFile;
  std::function<Result<void>(const std::string& from, const std::string& to)> rename = fs::renameFile;
  std::function<Result<void>(const std::string& path)> remove = fs::removeFile;
};

// The local time as YYYYMMDD-hhmmss.
std::string timeStamp(const std::tm& local);
// timeStamp of the current local time.
std::string localTimeStamp();

// Copies src over dst. When that fails (the old executable still runs and cannot be replaced), dst is moved
// aside to dst + ".old-" + stamp, the copy is made again, and the moved-aside file is deleted if it can be
// (a running executable cannot; sweepOldExes takes it next time). A failed move gives the first copy's error.
Result<void> replaceExe(const std::string& src, const std::string& dst, std::string_view stamp,
                        const ExeFileOps& ops = {});

// Deletes every entry of dir whose name holds "quelmar-veraduz-azirer.exe.old-"; errors are ignored.
void sweepOldExes(TreeOps& ops, const std::string& dir);

// The service's command line: the executable, --service, --config and the configuration's path, each quoted
// by the rules Windows programs parse their command lines with (paths with blanks stand in double quotes).
std::string serviceCommandLine(std::string_view exe, std::string_view cfgPath);

}  // namespace qva::setup
