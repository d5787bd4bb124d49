#pragma once
// The Windows pieces of the setup machine one by one, for the tests under Wine: a test gives the uninstall
// entry a key and the setup lock a mutex of its own, so that nothing of the real installation is touched.

#include <cstdint>
#include <memory>
#include <string>

#include "setup/machine.h"

namespace qva::setup {

// The uninstall entry's key name under ...\CurrentVersion\Uninstall.
inline constexpr std::string_view uninstallKeyName = "QuelmarVeraduzAzirer";
// The remover's creation flags: CREATE_NO_WINDOW | DETACHED_PROCESS, so it outlives this process's console.
inline constexpr std::uint32_t detachedRemoverFlags = 0x08000008;

MachineFolders windowsFolders();
std::unique_ptr<Services> newWindowsServices();
std::unique_ptr<UninstallEntry> newRegistryUninstallEntry(const std::string& keyName);
std::unique_ptr<ShortcutMaker> newShellLinks();
std::unique_ptr<Elevation> newTokenElevation();
// Files held with read sharing only; signatures checked through wintrust.dll, loaded from System32.
std::unique_ptr<FileHolder> newWindowsFileHolder();
// An empty mutex name is the computer-wide setup mutex.
std::unique_ptr<Processes> newWindowsProcesses(const std::string& mutexName);

}  // namespace qva::setup
