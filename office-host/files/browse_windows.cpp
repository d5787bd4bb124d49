// The logical drives of the machine.
#include <windows.h>

#include "base/wide.h"
#include "files/browse.h"

namespace qva::files {

std::vector<FsEntry> listDrives() {
  const DWORD mask = GetLogicalDrives();
  if (mask == 0) return {};
  // An empty card reader or CD drive must answer "no medium", not put up a dialogue box.
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  auto entries = driveEntries(
      mask, [](const std::string& root) { return static_cast<int>(GetDriveTypeW(widen(root).c_str())); },
      [](const std::string& root) { return GetFileAttributesW(widen(root).c_str()) != INVALID_FILE_ATTRIBUTES; });
  SetThreadErrorMode(oldMode, nullptr);
  return entries;
}

}  // namespace qva::files
