#include "app/cli.h"

#include "base/fs.h"

namespace qva {

namespace {

// --install and --enroll: a recognised option takes the next argument as its value and skips it;
// at the very end, with nothing after it, it is ignored. Later occurrences win.
template <class OnOption>
void scanSkipping(std::span<const std::string> args, OnOption onOption) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (onOption(args[i], i + 1 < args.size() ? &args[i + 1] : nullptr)) ++i;
  }
}

// --service and the agent: the value after "name" at every position that has one, not skipped; the last wins.
std::optional<std::string> lastValueOf(std::span<const std::string> args, size_t from, std::string_view name) {
  std::optional<std::string> value;
  for (size_t i = from; i + 1 < args.size(); ++i)
    if (args[i] == name) value = args[i + 1];
  return value;
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string> args) {
  CommandLine cmd;
  if (args.empty()) return cmd;
  const std::string& first = args[0];

  if (first == "--version" || first == "-v") {
    cmd.mode = Mode::version;
  } else if (first == "--help" || first == "-h" || first == "/?") {
    cmd.mode = Mode::help;
  } else if (first == "--setup") {
    cmd.mode = Mode::setup;
    cmd.move = args.size() > 1 && args[1] == "--move";
  } else if (first == "--move") {
    cmd.mode = Mode::setup;
    cmd.move = true;
  } else if (first == "--install") {
    cmd.mode = Mode::install;
    scanSkipping(args, [&](const std::string& arg, const std::string* next) {
      if (arg == "--reenroll") {
        cmd.reenroll = true;
        return false;
      }
      std::string* target = arg == "--gateway" ? &cmd.gateway : arg == "--code" ? &cmd.code : nullptr;
      if (!target || !next) return false;
      *target = *next;
      return true;
    });
  } else if (first == "--ask-permission") {
    cmd.mode = Mode::askPermission;
    if (args.size() > 1) cmd.askWord = args[1];
  } else if (first == "--start") {
    cmd.mode = Mode::start;
  } else if (first == "--uninstall") {
    cmd.mode = Mode::uninstall;
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i] == "--quiet") cmd.quiet = true;
  } else if (first == "--service") {
    cmd.mode = Mode::service;
    cmd.configFlag = lastValueOf(args, 1, "--config");
  } else if (first == "--enroll") {
    cmd.mode = Mode::enroll;
    scanSkipping(args, [&](const std::string& arg, const std::string* next) {
      if (!next) return false;
      if (arg == "--config") cmd.configFlag = *next;
      else if (arg == "--gateway") cmd.gateway = *next;
      else if (arg == "--code") cmd.code = *next;
      else return false;
      return true;
    });
  } else {
    cmd.mode = Mode::agent;
    cmd.configFlag = lastValueOf(args, 0, "--config");
    cmd.desktop = lastValueOf(args, 0, "--desktop").value_or("");
    for (const std::string& arg : args)
      if (arg == "--prelogon") cmd.preLogon = true;
  }
  return cmd;
}

std::string resolveConfigPath(const std::optional<std::string>& configFlag, const std::optional<std::string>& environment,
                              std::string_view exeDir) {
  if (configFlag) {
    if (!configFlag->empty()) return *configFlag;
  } else if (environment && !environment->empty()) {
    return *environment;
  }
  return fs::join(exeDir, "config.json");
}

std::string versionLine() { return std::string("Quelmar Veraduz Azirer ") + QVA_VERSION + "\n"; }

const std::string& usage() {
  static const std::string text = versionLine() +
      "\n"
      "This program is installed, not launched directly. It needs a config.json next to\n"
      "the exe, which enrollment writes.\n"
      "\n"
      "  Install (run as administrator, from the package folder):\n"
      "      .\\install.ps1 -Gateway <gateway-host> -Code <KVRA-XXXX-XXXX>\n"
      "\n"
      "  Or enroll this exe in place:\n"
      "      quelmar-veraduz-azirer.exe --enroll --gateway <gateway-host> --code <KVRA-XXXX-XXXX>\n"
      "\n"
      "  Double-clicked, it installs, or upgrades a computer already set up. To move\n"
      "  a set-up computer to a different practice (needs a new enrollment code):\n"
      "      quelmar-veraduz-azirer.exe --move\n"
      "\n"
      "  Ask somebody at this computer to click OK before Quelmar Tech connects:\n"
      "      quelmar-veraduz-azirer.exe --ask-permission on    (off to stop asking)\n"
      "\n"
      "  Turn it back on after Exit from the tray (Start menu > Quelmar Veraduz Azirer):\n"
      "      quelmar-veraduz-azirer.exe --start\n"
      "\n"
      "  Uninstall (Settings > Apps > Quelmar Veraduz Azirer does the same):\n"
      "      quelmar-veraduz-azirer.exe --uninstall [--quiet]\n"
      "\n"
      "  Other flags:\n"
      "      --version, -v    print the version\n"
      "      --service        run as the Windows service (started by the SCM, not by hand)\n"
      "      --config <path>  use a specific config.json (or set QUELMAR_CONNECT_CONFIG)\n";
  return text;
}

}  // namespace qva

namespace qva {
std::string installDirFrom(const std::optional<std::string>& programFiles) {
  constexpr std::string_view folder = "Quelmar Veraduz Azirer";
  if (!programFiles || programFiles->empty()) return std::string(folder);
  return fs::join(*programFiles, folder);
}
}  // namespace qva
