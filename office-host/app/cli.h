#pragma once
// The command line: the first argument picks a one-shot mode; without one the process is the agent.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qva {

enum class Mode {
  agentOrSetup,  // no arguments at all: setup unless config.json lies beside the executable
  version,
  help,
  setup,
  install,
  askPermission,
  start,
  uninstall,
  service,
  enroll,
  agent,
};

struct CommandLine {
  Mode mode = Mode::agentOrSetup;
  bool move = false;          // setup: move to a different practice
  std::string gateway;        // install, enroll
  std::string code;           // install, enroll
  bool reenroll = false;      // install
  std::string askWord;        // ask-permission: "on", "off" or anything else as given
  bool quiet = false;         // uninstall
  std::optional<std::string> configFlag;  // service, enroll, agent: the last --config value, if any
  std::string desktop;        // agent: --desktop
  bool preLogon = false;      // agent: --prelogon anywhere
};

// Parses the arguments after the program name. Comparisons are exact and case-sensitive.
CommandLine parseCommandLine(std::span<const std::string> args);

// The config path: the --config value, else QUELMAR_CONNECT_CONFIG, else <exe dir>/config.json.
// A --config value, even an empty one, replaces the environment variable; an empty value then means
// the default.
std::string resolveConfigPath(const std::optional<std::string>& configFlag, const std::optional<std::string>& environment,
                              std::string_view exeDir);

// "Quelmar Veraduz Azirer <version>" and the usage body, every line ending in a line feed.
const std::string& usage();
std::string versionLine();

}  // namespace qva

namespace qva {
// %ProgramFiles%\Quelmar Veraduz Azirer, or the bare folder name when ProgramFiles is empty or unset.
std::string installDirFrom(const std::optional<std::string>& programFiles);
}  // namespace qva
