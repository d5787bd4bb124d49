// quelmar-veraduz-azirer: one executable for every role; the first argument picks it, and the role is
// handed its arguments resolved. Nothing else lives here.
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/dpi.h"
#include "app/cli.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/system.h"
#include "gateway/enroll.h"
#include "service/exitstart.h"
#include "service/runservice.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "base/systemdll_windows.h"
#include "base/wide.h"
#include "setup/askpermission.h"
#include "setup/install.h"
#include "setup/uninstall.h"
#endif

namespace qva {
namespace {

// Roles whose work is not in this build yet say so and fail, rather than pretend.
[[noreturn]] void notAvailable(std::string_view role) { log::fatalf("{}: not available in this build yet", role); }

#ifdef _WIN32
int runSetupMode(bool move) { return setup::runSetup(setup::systemSetupEnv(), move); }
#else
// Setup, installation, uninstallation and the switch are Windows-only.
[[noreturn]] int runSetupMode(bool) { notAvailable("setup"); }
#endif

// The configuration the command line names, else QUELMAR_CONNECT_CONFIG, else the one beside the executable.
std::string configPathOf(const CommandLine& cmd) {
  return resolveConfigPath(cmd.configFlag, getEnv("QUELMAR_CONNECT_CONFIG"), fs::exeDir());
}

int runAgentWith(const CommandLine& cmd) {
  return runAgent(AgentArgs{.configPath = configPathOf(cmd),
                            .desktop = cmd.desktop,
                            .preLogon = preLogonMode(cmd.preLogon, cmd.desktop),
                            .usage = usage()});
}

int runMain(const std::vector<std::string>& args) {
  log::setPrefix(std::string(log::programPrefix));
  becomeDPIAware();
  CommandLine cmd = parseCommandLine(args);

  switch (cmd.mode) {
    case Mode::version:
      writeStdout(versionLine());
      return 0;
    case Mode::help:
      writeStdout(usage());
      return 0;
    case Mode::agentOrSetup:
      // A double-click: set up unless this copy is already enrolled in place.
      if (!fs::exists(fs::join(fs::exeDir(), "config.json"))) return runSetupMode(false);
      return runAgentWith(cmd);
    case Mode::agent:
      return runAgentWith(cmd);
    case Mode::setup:
      return runSetupMode(cmd.move);
#ifdef _WIN32
    case Mode::install:
      if (auto r = setup::doInstall(setup::systemSetupEnv(), cmd.gateway, cmd.code, cmd.reenroll); !r)
        log::fatalf("install: {}", r.error().message());
      return 0;
    case Mode::askPermission:
      setup::runAskPermission(setup::systemSetupEnv(), cmd.askWord);
      return 0;
    case Mode::start:
      return runStart();
    case Mode::uninstall:
      return setup::runUninstall(setup::systemSetupEnv(), cmd.quiet);
#else
    case Mode::install:
      notAvailable("install");
    case Mode::askPermission:
      notAvailable("ask-permission");
    case Mode::start:
      notAvailable("start");
    case Mode::uninstall:
      notAvailable("uninstall");
#endif
    case Mode::service:
      return runService(configPathOf(cmd));
    case Mode::enroll:
      if (auto r = doEnroll(cmd.gateway, cmd.code, configPathOf(cmd)); !r) log::fatalf("enroll: {}", r.error().message());
      return 0;
  }
  return 0;
}

}  // namespace
}  // namespace qva

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  (void)qva::systemdll::restrictSearchToSystem32();  // first: nothing loads a DLL from beside the download
  // Every text the program writes ends its lines with LF alone.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qva::narrow(argv[i]));
  qva::exitProcess(qva::runMain(args));
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  qva::exitProcess(qva::runMain(args));
}
#endif
