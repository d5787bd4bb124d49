#include "base/fs.h"
#include "desktop/statefiles.h"

namespace qva {

Result<void> writeStateFile(const std::string& path, std::string_view data) {
  // For the other side to read. The mode is set before the rename: the other side may take the file
  // (and remove it) the moment it appears.
  return fs::replaceFile(path, data, {.access = fs::FileAccess::othersRead});
}

}  // namespace qva
