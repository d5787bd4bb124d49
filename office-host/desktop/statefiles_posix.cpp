#include <sys/stat.h>

#include "base/fs.h"
#include "base/system.h"
#include "desktop/statefiles.h"

namespace qva {

Result<void> writeStateFile(const std::string& path, std::string_view data) {
  if (auto written = fs::replaceFile(path, data); !written) return written;
  // A new file is owner-only; state files are for the other side to read.
  if (::chmod(path.c_str(), 0644) != 0) return fail(wrap(lastSystemError(), "chmod " + path));
  return {};
}

}  // namespace qva
