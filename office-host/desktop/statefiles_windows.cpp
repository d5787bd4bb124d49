#include "base/fs.h"
#include "desktop/statefiles.h"

namespace qva {

// The folder's inherited ACL decides who reads the file.
Result<void> writeStateFile(const std::string& path, std::string_view data) { return fs::replaceFile(path, data); }

}  // namespace qva
