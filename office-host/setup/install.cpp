#include "setup/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <stop_token>

#include "base/fs.h"
#include "base/logger.h"
#include "config/config.h"
#include "resources/tray_icon.h"

namespace qva::setup {

using namespace std::chrono_literals;

namespace {

// stopExistingService: at most 5 s for the old service to stop, then 1 s for the manager to let it go.
constexpr int stopPolls = 20;
constexpr auto stopPollPause = 250ms;
constexpr auto afterDeletePause = 1s;
// installService: a service that exists already gets a second to stop and another once it is marked.
constexpr auto replacePause = 1s;
// An old service still marked for deletion (its last handle not yet closed) blocks a new one of that name
// for a few seconds; creation is tried again for up to 10 s.
constexpr int createTries = 40;
// The first try has no pause before it, so 40 tries hold 39 pauses, 9.75 s in all.
constexpr auto createRetryPause = 250ms;
// The countdown before a successful setup's window closes.
constexpr int countdownSeconds = 10;

// The empty stop token can never request a stop, so nothing cuts these pauses short through it.
void sleepFor(const SetupEnv& env, std::chrono::nanoseconds d) { (void)env.clock.sleepFor(d, std::stop_token{}); }

bool sameIgnoringCase(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

using HeldImage = Result<std::unique_ptr<HeldFile>>;

// The running executable, held from the start so that the copy installed is the image that runs: a
// download folder's owner could otherwise swap the file while setup waits at a prompt.
HeldImage holdRunningImage(const SetupEnv& env, const Result<std::string>& running) {
  if (!running) return fail(running.error());
  return env.machine.files.hold(*running);
}

// The script, held while it runs, when this executable is signed and the script has the same signer;
// nothing otherwise (an unsigned executable trusts no script).
std::unique_ptr<HeldFile> trustedScript(const SetupEnv& env, const HeldImage& image, const std::string& script) {
  if (!image) return nullptr;
  auto own = (*image)->verifiedSigner();
  if (!own) return nullptr;
  auto held = env.machine.files.hold(script);
  if (!held) return nullptr;
  auto signer = (*held)->verifiedSigner();
  if (!signer || *signer != *own) return nullptr;
  return std::move(*held);
}

// A provisioning file's gateway that neither the build nor the command line named gets the code or the
// technician's password only after the person at the console says so.
Result<void> confirmPackageGateway(const SetupEnv& env, const std::string& packageGateway, const std::string& chosen) {
  // A carriage return or an escape sequence in the name could write over the question on the console.
  if (std::any_of(packageGateway.begin(), packageGateway.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fail("the gateway of provisioning.json holds control characters");
  env.io.out(fmt::format(
      "The file provisioning.json beside this program points this computer at the gateway {} instead of {}.\n"
      "The enrollment code or the technician's password will be sent to that gateway.\n",
      packageGateway, chosen));
  auto answer = askLine(env.io, "Continue? [y/N]: ");
  if (!answer) return fail(wrap(answer.error(), fmt::format("confirm the gateway {} of provisioning.json", packageGateway)));
  if (!answer->starts_with('y') && !answer->starts_with('Y'))
    return fail(fmt::format("the gateway {} of provisioning.json was not confirmed", packageGateway));
  env.io.out("\n");
  return {};
}

Result<void> installWith(const SetupEnv& env, const Result<std::string>& running, const HeldImage& image,
                         const std::string& gatewayArg, const std::string& code, bool reenroll);

}  // namespace

// With installDir "Quelmar Veraduz Azirer" and the default parent, the result lies under
// C:\Program Files; an absolute installDir is returned unchanged.
std::string installRootOf(const SetupEnv& env) {
  const std::string& dir = env.machine.folders.installDir;
  if (isAbsolutePath(dir, nativePathStyle)) return dir;
  return fs::join(env.fallbackParent, dir);
}

Result<void> writeTrayIcon(const std::string& dir) {
  if (trayIconICO.empty()) return {};
  // The length is passed explicitly because icon data contains zero bytes, which would end a plain
  // C string early.
  const std::string_view data(reinterpret_cast<const char*>(trayIconICO.data()), trayIconICO.size());
  return fs::replaceFile(fs::join(dir, iconFileName), data, {.access = fs::FileAccess::othersRead});
}

void upgradeNote(const SetupEnv& env, const std::string& cfgPath) {
  std::string text = fmt::format(
      "== Quelmar Connect - office host setup ==\n"
      "   version: {}\n"
      "\n"
      "This computer is already set up - upgrading it in place.\n",
      env.version);
  // A configuration that does not load only shortens the banner; the upgrade goes on and the file
  // is left as it is.
  if (auto cfg = loadConfig(cfgPath)) {
    text += fmt::format("  gateway:  {}\n  computer: {}\n", cfg->Gateway, cfg->PracticeID);
    if (cfg->AskPermission) text += "  asks permission before Quelmar Tech connects: yes (kept)\n";
  }
  text += "\n";
  env.io.out(text);
}

bool stopExistingService(const SetupEnv& env) {
  auto manager = env.machine.services.connect();
  if (!manager) return false;
  auto service = (*manager)->open(env.serviceName);
  if (!service) return false;
  (*service)->sendStop();
  for (int i = 0; i < stopPolls; ++i) {
    auto state = (*service)->query();
    if (!state || *state == ServiceState::stopped) break;
    sleepFor(env, stopPollPause);
  }
  (void)(*service)->markForDeletion();
  sleepFor(env, afterDeletePause);
  return true;
}

Result<void> installService(const SetupEnv& env, const std::string& exe, const std::string& cfgPath) {
  auto manager = env.machine.services.connect();
  if (!manager) return fail(manager.error());
  // No polling here, only fixed pauses. After stopExistingService the open normally fails and this
  // block is skipped; it matters when setup runs from the installed executable, where doInstall
  // does not call that function.
  if (auto old = (*manager)->open(env.serviceName)) {
    (*old)->sendStop();
    sleepFor(env, replacePause);
    (void)(*old)->markForDeletion();
    // The manager removes a marked service only when its last handle closes, so this one must go
    // before the pause and the create below.
    old->reset();
    sleepFor(env, replacePause);
  }
  const ServiceSettings settings{.name = env.serviceName,
                         .displayName = std::string(serviceDisplayName),
                         .description = std::string(serviceDescription),
                         .commandLine = serviceCommandLine(exe, cfgPath)};
  auto service = (*manager)->create(settings);
  // Counting starts at 1 because the first create has already been tried. Only the
  // marked-for-deletion error is worth waiting out; another error leaves the loop at once.
  for (int i = 1; i < createTries && !service && service.error().code() == serviceMarkedForDeleteCode; ++i) {
    sleepFor(env, createRetryPause);
    service = (*manager)->create(settings);
  }
  if (!service) return fail(service.error());
  return (*service)->start();
}

std::vector<RegValue> uninstallValues(const std::string& exe, const std::string& version,
                                      std::optional<std::int64_t> exeSize) {
  // The installation path can contain spaces, and without quotes Windows could not tell where the
  // program ends and its arguments begin.
  const std::string quoted = "\"" + exe + "\"";
  std::vector<RegValue> values{
      {"DisplayName", std::string(serviceDisplayName)},
      {"DisplayVersion", version},
      {"Publisher", std::string("Quelmar")},
      {"DisplayIcon", exe + ",0"},
      {"InstallLocation", fs::dirName(exe)},
      {"UninstallString", quoted + " --uninstall"},
      {"QuietUninstallString", quoted + " --uninstall --quiet"},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
  };
  // EstimatedSize is in KiB, rounded down: 13311 bytes give 12. An unknown or negative size leaves
  // the value out.
  if (exeSize && *exeSize >= 0) values.push_back({"EstimatedSize", static_cast<std::uint32_t>(*exeSize / 1024)});
  return values;
}

void registerUninstall(const SetupEnv& env, const std::string& exe) {
  auto size = fs::fileSize(exe);
  const std::optional<std::int64_t> known = size ? std::optional<std::int64_t>(*size) : std::nullopt;
  if (auto r = env.machine.uninstallEntry.write(uninstallValues(exe, env.version, known)); !r)
    env.io.out(fmt::format("Note: could not add Quelmar Veraduz Azirer to Programs and Features: {}\n",
                           r.error().message()));
}

std::string startMenuDir(const SetupEnv& env) { return fs::join(env.machine.folders.commonPrograms, productFolderName); }

// Only builds the descriptions and touches no disk. The icon path matches the file writeTrayIcon
// leaves beside the executable, so both must keep using iconFileName.
std::vector<Shortcut> startMenuShortcuts(const std::string& dir, const std::string& exe) {
  const std::string folder = fs::dirName(exe);
  const std::string icon = fs::join(folder, iconFileName);
  // Window style 7: shown minimised without taking the focus; --start and --uninstall open their own boxes.
  constexpr int minimised = 7;
  return {
      {.path = fs::join(dir, "Quelmar Veraduz Azirer.lnk"),
       .target = exe,
       .arguments = "--start",
       .workingDir = folder,
       .iconPath = icon,
       .iconIndex = 0,
       .description = "Turn Quelmar Veraduz Azirer back on after Exit",
       .showCommand = minimised},
      {.path = fs::join(dir, "Uninstall Quelmar Veraduz Azirer.lnk"),
       .target = exe,
       .arguments = "--uninstall",
       .workingDir = folder,
       .iconPath = icon,
       .iconIndex = 0,
       .description = "Remove Quelmar Veraduz Azirer from this computer",
       .showCommand = minimised},
  };
}

// The folder has to exist before a link can be saved in it. The first failure stops the loop and
// names its path; a shortcut made before it stays.
Result<void> writeShortcuts(const SetupEnv& env, const std::string& dir, const std::string& exe) {
  if (auto r = fs::makeDirs(dir); !r) return r;
  for (const auto& s : startMenuShortcuts(dir, exe))
    if (auto r = env.machine.shortcuts.make(s); !r) return fail(wrap(r.error(), fmt::format("write {}", s.path)));
  return {};
}

void writeStartMenu(const SetupEnv& env, const std::string& exe) {
  if (auto r = writeShortcuts(env, startMenuDir(env), exe); !r) {
    log::printf("start menu: {}", r.error().message());
    env.io.out("Note: the Start menu shortcuts could not be created; everything else is installed.\n");
  }
}

Result<void> removeStartMenu(const SetupEnv& env) {
  // Without this check the path would no longer be anchored in the Start menu, and removeTree
  // would be pointed at some other folder.
  if (env.machine.folders.commonPrograms.empty()) return fail("the Start menu folder is unknown");
  return removeTree(env.tree, startMenuDir(env));
}

Result<void> doInstall(const SetupEnv& env, const std::string& gatewayArg, const std::string& code, bool reenroll) {
  auto running = env.exePath();
  const HeldImage image = holdRunningImage(env, running);
  return installWith(env, running, image, gatewayArg, code, reenroll);
}

namespace {

Result<void> installWith(const SetupEnv& env, const Result<std::string>& running, const HeldImage& image,
                         const std::string& gatewayArg, const std::string& code, bool reenroll) {
  auto lock = env.machine.processes.claimSetupLock();
  if (!lock) return fail(lock.error());

  std::string gateway = gatewayArg.empty() ? env.defaultGateway : gatewayArg;
  const std::string dir = installRootOf(env);

  if (auto r = fs::makeDirs(fs::join(dir, "logs")); !r) return fail(wrap(r.error(), fmt::format("create {}", dir)));
  (void)writeTrayIcon(dir);

  const std::string cfgPath = fs::join(dir, "config.json");
  bool enroll = false;
  if (reenroll) {
    if (auto r = fs::removeFile(cfgPath); !r && !r.error().is(errNotExist()))
      return fail(wrap(r.error(), "remove the old enrollment"));
    enroll = true;
  } else if (auto size = fs::fileSize(cfgPath); !size && size.error().is(errNotExist())) {
    enroll = true;
  } else {
    upgradeNote(env, cfgPath);
    // An older build's file may still be readable by every local account, and the token's protection
    // is machine-wide.
    if (auto r = reprotectConfig(cfgPath); !r) return fail(wrap(r.error(), "protect the configuration"));
  }

  if (enroll) {
    if (auto package = env.provisioning()) {
      if (!sameIgnoringCase(package->Gateway, env.defaultGateway) && !sameIgnoringCase(package->Gateway, gatewayArg))
        if (auto r = confirmPackageGateway(env, package->Gateway, gateway); !r) return r;
      gateway = package->Gateway;
    }
    const SetupChoice choice = code.empty() ? chooseSetupPath(env.io, gateway) : SetupChoice::standard;
    if (choice == SetupChoice::technician && code.empty()) {
      if (auto r = techInteractive(env.io, env.tech, gateway, cfgPath); !r) return r;
    } else {
      std::string typed = code;
      if (typed.empty()) {
        auto answer = promptCode(env.io);
        if (!answer) return fail(answer.error());
        typed = *answer;
      }
      env.io.out(fmt::format("Enrolling with {} ...\n", gateway));
      if (auto r = env.enroll(gateway, typed, cfgPath); !r) return fail(wrap(r.error(), "enrollment failed"));
    }
    if (choice == SetupChoice::askPermission) {
      if (auto r = setAskPermission(cfgPath, true); !r) return fail(wrap(r.error(), "turn on asking permission"));
      env.io.out("Quelmar Tech will need somebody at this computer to click OK before connecting.\n");
    }
  }

  const std::string target = fs::join(dir, exeFileName);
  if (!running) return fail(wrap(running.error(), "copy exe"));
  if (!sameIgnoringCase(*running, target)) {
    if (!image) return fail(wrap(image.error(), "copy exe"));
    sweepOldExes(env.tree, dir);
    // The new executable is whole on disk before the old service is touched: a copy that fails leaves
    // the computer as it was.
    const std::string stamp = localTimeStamp();
    auto bytes = (*image)->readAll(maxExeBytes);
    if (!bytes) return fail(wrap(bytes.error(), "copy exe"));
    auto staged = stageExe(*bytes, target, stamp);
    if (!staged) return fail(wrap(staged.error(), "copy exe"));
    const bool hadService = stopExistingService(env);
    if (auto r = replaceExe(*staged, target, stamp, env.exeFiles); !r) {
      (void)fs::removeFile(*staged);
      // The old service went; it comes back with whatever executable is there.
      if (hadService && fs::exists(target) && installService(env, target, cfgPath))
        env.io.out("The service runs again with the program that was installed before.\n");
      return fail(wrap(r.error(), "copy exe"));
    }
  }
  // An uninstallation before this one may have left the program's file and folder to be deleted at the
  // next restart.
  (void)env.machine.processes.keepAtReboot(target);
  (void)env.machine.processes.keepAtReboot(dir);

  if (auto r = installService(env, target, cfgPath); !r) return fail(wrap(r.error(), "install service"));
  registerUninstall(env, target);
  writeStartMenu(env, target);

  env.io.out(fmt::format(
      "\nDone. The service is running and starts at boot.\n"
      "Exited from the tray? Start menu > Quelmar Veraduz Azirer turns it back on.\n"
      "Logs: {}\n"
      "To remove it: Settings > Apps > Quelmar Veraduz Azirer > Uninstall.\n",
      fs::join(fs::join(dir, "logs"), "host.log")));
  return {};
}

}  // namespace

int runSetup(const SetupEnv& env, bool move) {
  if (!env.machine.elevation.isElevated()) {
    env.machine.elevation.relaunchElevatedWith(move ? "--setup --move" : "--setup");
    return 0;
  }
  auto running = env.exePath();
  const HeldImage image = holdRunningImage(env, running);
  if (running) {
    const std::string script = fs::join(fs::dirName(*running), setupScriptName);
    if (fs::exists(script)) {
      // Held while PowerShell runs it, so the script that was checked is the one that runs; PowerShell
      // checks the signature again itself.
      if (auto held = trustedScript(env, image, script)) {
        (void)env.machine.processes.runHere(env.machine.folders.powershell,
                                            {"-NoProfile", "-ExecutionPolicy", "AllSigned", "-NoExit", "-File", script});
        return 0;
      }
      env.io.out(fmt::format("{} was not started: it is not signed by the publisher of this program.\n",
                             setupScriptName));
    }
  }
  if (auto r = installWith(env, running, image, env.defaultGateway, "", move); !r) {
    env.err(fmt::format("\nInstall failed: {}\n", r.error().message()));
    env.io.out("\nPress Enter to close...");
    (void)env.freshReader()->readLine();
    return 0;
  }
  env.io.out("\n");
  for (int i = countdownSeconds; i >= 1; --i) {
    env.io.out(fmt::format("\rThis window closes in {:2} seconds... ", i));
    sleepFor(env, 1s);
  }
  env.io.out("\n");
  return 0;
}

}  // namespace qva::setup
