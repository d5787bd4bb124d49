// The Linux build has one drive, the root of the file system.
#include "files/browse.h"

namespace qva::files {

std::vector<FsEntry> listDrives() { return {FsEntry{.name = "/", .dir = true}}; }

}  // namespace qva::files
