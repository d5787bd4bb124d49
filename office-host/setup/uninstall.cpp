#include "setup/uninstall.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fs.h"
#include "setup/installfiles.h"

namespace qva::setup {

std::vector<std::string> taskkillArgs(std::uint32_t ownPid) {
  return {"/F", "/IM", std::string(exeFileName), "/FI", fmt::format("PID ne {}", ownPid)};
}

std::vector<std::string> schtasksArgs() { return {"/Delete", "/TN", std::string(productFolderName), "/F"}; }

Result<std::string> removerCommandLine(const std::string& installDir) {
  // cmd expands %NAME% even between quotes, and a quote would end the name early.
  if (installDir.find_first_of("\"%") != std::string::npos)
    return fail(fmt::format("cannot hand {} to cmd", installDir));
  // The pings give this process about three seconds to end and release its executable; ping resolves in
  // the remover's working folder, System32, before any PATH entry.
  return fmt::format("cmd.exe /c ping -n 4 127.0.0.1 >nul & rmdir /s /q \"{}\"", installDir);
}

Result<InstallDirRemoval> doUninstall(const SetupEnv& env) {
  auto lock = env.machine.processes.claimSetupLock();
  if (!lock) return fail(lock.error());
  const MachineFolders& folders = env.machine.folders;
  Processes& procs = env.machine.processes;
  // This process must hold no folder that is to go.
  if (!folders.systemDir.empty()) procs.setWorkingDir(folders.systemDir);

  stopExistingService(env);
  (void)procs.runHidden(fs::join(folders.systemDir, "taskkill.exe"), taskkillArgs(procs.ownProcessId()));
  (void)procs.runHidden(fs::join(folders.systemDir, "schtasks.exe"), schtasksArgs());
  (void)env.machine.uninstallEntry.remove();
  const std::string link = std::string(productFolderName) + ".lnk";
  if (!folders.publicDesktop.empty()) (void)fs::removeFile(fs::join(folders.publicDesktop, link));
  if (!folders.commonPrograms.empty()) (void)fs::removeFile(fs::join(folders.commonPrograms, link));
  (void)removeStartMenu(env);

  auto exe = env.exePath();
  return removeInstallDir(env.tree, folders.installDir, exe ? std::optional<std::string>(*exe) : std::nullopt);
}

int runUninstall(const SetupEnv& env, bool quiet) {
  if (!env.machine.elevation.isElevated()) {
    env.machine.elevation.relaunchElevatedWith(quiet ? "--uninstall --quiet" : "--uninstall");
    return 0;
  }
  if (!quiet && !confirmUninstall(env.io)) {
    pause(env.io);
    return 0;
  }
  auto removal = doUninstall(env);
  if (!removal) {
    env.err(fmt::format("\nUninstall did not finish: {}\n", removal.error().message()));
  } else {
    env.io.out(
        "\nQuelmar Veraduz Azirer has been removed.\n"
        "The computer is still listed in the admin console until you delete it there.\n");
  }
  const bool leftBehind = removal && *removal == InstallDirRemoval::allButSelf;
  if (!leftBehind) {
    if (!quiet) pause(env.io);
    return removal ? 0 : 1;
  }

  const std::string& dir = env.machine.folders.installDir;
  Processes& procs = env.machine.processes;
  // The next restart takes the executable and the folder it leaves empty, whatever happens to this
  // process from here on; an installation before then takes this back.
  if (auto exe = env.exePath()) (void)procs.deleteAtReboot(*exe);
  (void)procs.deleteAtReboot(dir);
  // The remover is started once: after the pause, or when the person closes the window or presses Ctrl+C
  // at it (then the process ends right after, on the system's thread that reported it).
  std::once_flag started;
  const auto startRemover = [&] {
    std::call_once(started, [&] {
      if (auto line = removerCommandLine(dir))
        (void)procs.startDetached(fs::join(env.machine.folders.systemDir, "cmd.exe"), *line,
                                  env.machine.folders.systemDir);
    });
  };
  if (!quiet) {
    auto watch = procs.watchConsoleClose(startRemover);
    pause(env.io);
  }
  startRemover();
  return 0;
}

}  // namespace qva::setup
