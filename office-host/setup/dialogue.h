#pragma once
// The setup dialogue: the menu of installation paths, the enrollment-code prompt, and Technician Mode's
// sign-in and registration of this computer.

#include <string>
#include <string_view>

#include "base/errors.h"
#include "gateway/provision.h"
#include "setup/console.h"

namespace qva::setup {

enum class SetupChoice {
  standard = 1,       // enrollment code
  technician = 2,     // sign in and register
  askPermission = 3,  // enrollment code, then ask permission turned on
};

// The choice a typed answer selects, after trimming and lower-casing: "2", "t", "tech", "technician" and
// "3", "a", "ask", "permission"; anything else, empty included, is the standard installation.
SetupChoice setupChoice(std::string_view answer);

// Shows the menu with the version and gateway and asks; a failed read (no console) is the standard choice.
SetupChoice chooseSetupPath(const ConsoleIO& io, std::string_view gateway);

// Up to five tries at "Enter the enrollment code (XXXX-XXXX): "; the first answer of eight bytes or more,
// upper-cased, is the code. Input errors end it at once.
Result<std::string> promptCode(const ConsoleIO& io);

// Technician Mode's calls to the gateway, and the computer's name, as the dialogue sees them.
class TechGateway {
 public:
  virtual ~TechGateway() = default;
  // Sign-in with the password, and with the second factor's code when it is not empty.
  virtual Result<TechLogin> techLogin(const std::string& gateway, const std::string& password,
                                      const std::string& code) = 0;
  virtual Result<std::string> practiceName(const std::string& gateway, const std::string& ticket,
                                           const std::string& officeNo) = 0;
  // Registers the computer and writes config.json; prints its own "Added"/"Re-enrolled" line.
  virtual Result<void> doProvision(const ProvisioningPackage& package, const std::string& ticket,
                                   const std::string& officeNo, const std::string& computerName,
                                   const std::string& computerType, const std::string& cfgPath) = 0;
  virtual std::string hostName() = 0;
};

// The gateway calls of the program itself.
TechGateway& realTechGateway();

// At most three sign-in attempts (the password masked, a second factor echoed); returns the install ticket.
Result<std::string> signInLoop(const ConsoleIO& io, TechGateway& gw, const std::string& gateway);

// Signs in, then up to five tries at the practice number, and registers this computer; on success the
// configuration at cfgPath has been written.
Result<void> techInteractive(const ConsoleIO& io, TechGateway& gw, const std::string& gateway,
                             const std::string& cfgPath);

}  // namespace qva::setup
