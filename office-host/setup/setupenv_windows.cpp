// The setup environment of the program itself: the console, the Windows machine, the real gateway calls.
#include "base/fs.h"
#include "base/system.h"
#include "gateway/enroll.h"
#include "setup/install.h"
#include "setup/provisioning.h"

namespace qva::setup {

SetupEnv& systemSetupEnv() {
  static SetupEnv env{
      .io = stdConsole(),
      .err = writeStderr,
      .freshReader = freshStdinReader,
      .machine = windowsMachine(),
      .clock = steadyClock(),
      .tech = realTechGateway(),
      .tree = nativeTreeOps(),
      .enroll = [](const std::string& gateway, const std::string& code,
                   const std::string& cfgPath) { return doEnroll(gateway, code, cfgPath); },
      .provisioning = loadProvisioning,
      .exePath = fs::exePath,
      .version = QVA_VERSION,
      .defaultGateway = defaultGatewayHost,
  };
  return env;
}

}  // namespace qva::setup
