#include "setup/installfiles.h"

#include <fmt/format.h>

#include "desktop/consoleuser.h"

namespace qva::setup {

Result<void> copyFile(const std::string& src, const std::string& dst) {
  // The source is read whole into memory before dst is touched, so an unreadable source returns
  // with dst unchanged.
  auto data = fs::readFile(src, maxExeBytes);
  if (!data) return fail(data.error());
  return fs::replaceFile(dst, *data);
}

std::string timeStamp(const std::tm& t) {
  // tm_year counts from 1900 and tm_mon from 0: 126 and 0 print as 202601.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

std::string localTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return timeStamp(local);
}

Result<std::string> stageExe(std::string_view bytes, const std::string& dst, std::string_view stamp) {
  const std::string staged = fmt::format("{}.new-{}", dst, stamp);
  if (auto r = fs::replaceFile(staged, bytes); !r) return fail(r.error());
  return staged;
}

Result<void> replaceExe(const std::string& src, const std::string& dst, std::string_view stamp, const ExeFileOps& ops) {
  auto first = ops.place(src, dst);
  if (first) return {};
  const std::string aside = fmt::format("{}.old-{}", dst, stamp);
  if (!ops.rename(dst, aside)) return fail(first.error());
  if (auto again = ops.place(src, dst); !again) return fail(again.error());
  (void)ops.remove(aside);
  return {};
}

void sweepOldExes(TreeOps& ops, const std::string& dir) {
  auto entries = ops.list(dir);
  if (!entries) return;
  for (const auto& e : *entries)
    if (e.name.find(oldExeMarker) != std::string::npos || e.name.find(newExeMarker) != std::string::npos)
      (void)removeTree(ops, fs::join(dir, e.name));
}

std::string serviceCommandLine(std::string_view exe, std::string_view cfgPath) {
  return windowsCommandLine(exe, {"--service", "--config", std::string(cfgPath)});
}

}  // namespace qva::setup
