// The development build has no screen saver to close: each attempt is appended to the stand-ins'
// "screensaver-log" as one line with the number of windows closed, and there is always one.
#include "base/fs.h"
#include "base/standins.h"
#include "desktop/screensaver.h"

namespace qva {

Result<int> dismissScreenSaver() {
  constexpr int pretended = 1;
  auto dir = standInDir();
  if (!dir) return fail(wrap(dir.error(), "OpenDesktop(Screen-saver)"));
  auto log = fs::AppendFile::open(fs::join(*dir, "screensaver-log"));
  if (!log) return fail(wrap(log.error(), "OpenDesktop(Screen-saver)"));
  if (auto w = log->write(std::to_string(pretended) + "\n"); !w) return fail(wrap(w.error(), "OpenDesktop(Screen-saver)"));
  return pretended;
}

}  // namespace qva
