#include "base/standins.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/system.h"

namespace qva {

Result<std::string> standInDir() {
  std::string dir;
  if (auto v = getEnv("QUELMAR_DEV_DIR"); v && !v->empty()) {
    dir = *v;
  } else if (auto xdg = getEnv("XDG_STATE_HOME"); xdg && !xdg->empty()) {
    dir = fs::join(*xdg, "quelmar-veraduz-azirer");
  } else if (auto home = getEnv("HOME"); home && !home->empty()) {
    dir = fs::join(fs::join(*home, ".local/state"), "quelmar-veraduz-azirer");
  } else {
    return fail("development stand-ins: no QUELMAR_DEV_DIR and no home folder");
  }
  if (!fs::exists(dir)) {
    if (auto r = fs::makeDirs(dir); !r) return fail(wrap(r.error(), "development stand-ins"));
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

}  // namespace qva
