#pragma once
// provisioning.json: a file the download package may carry beside the executable to send Technician
// Mode's installation to a gateway of its own.

#include <optional>
#include <string>

#include "gateway/provision.h"

namespace qva::setup {

// The gateway host used when neither the command line nor a provisioning file names one (a build setting).
inline constexpr const char* defaultGatewayHost = QVA_DEFAULT_GATEWAY;

// <dir>/provisioning.json when it can be read, decodes, and has mode exactly "tech"; an empty gateway
// becomes the default gateway host. A leading UTF-8 byte-order mark is skipped. Anything else: nullopt.
std::optional<ProvisioningPackage> loadProvisioningFrom(const std::string& dir);

// loadProvisioningFrom the running executable's folder.
std::optional<ProvisioningPackage> loadProvisioning();

}  // namespace qva::setup
