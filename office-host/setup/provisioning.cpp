#include "setup/provisioning.h"

#include <string_view>

#include "base/fs.h"
#include "base/json.h"

namespace qva::setup {

namespace {
// A provisioning file is a few lines; anything near this size is not one.
constexpr std::int64_t maxProvisioningBytes = 1 << 20;
constexpr std::string_view utf8BOM = "\xEF\xBB\xBF";
}  // namespace

std::optional<ProvisioningPackage> loadProvisioningFrom(const std::string& dir) {
  auto text = fs::readFile(fs::join(dir, "provisioning.json"), maxProvisioningBytes);
  if (!text) return std::nullopt;
  std::string_view body = *text;
  if (body.starts_with(utf8BOM)) body.remove_prefix(utf8BOM.size());
  auto package = json::decode<ProvisioningPackage>(body);
  if (!package || package->Mode != "tech") return std::nullopt;
  if (package->Gateway.empty()) package->Gateway = defaultGatewayHost;
  return std::move(*package);
}

std::optional<ProvisioningPackage> loadProvisioning() { return loadProvisioningFrom(fs::exeDir()); }

}  // namespace qva::setup
