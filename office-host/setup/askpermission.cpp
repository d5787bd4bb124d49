#include "setup/askpermission.h"

#include <fmt/format.h>

#include "setup/console.h"

namespace qva::setup {

std::optional<bool> askPermissionWord(std::string_view word) {
  const std::string w = asciiLower(word);
  if (w == "on" || w == "yes") return true;
  if (w == "off" || w == "no") return false;
  return std::nullopt;
}

std::string askPermissionRelaunchArgs(std::string_view word) { return "--ask-permission " + asciiLower(word); }

std::string askPermissionResultText(bool on, const std::optional<std::string>& error) {
  if (error) return fmt::format(fmt::runtime(askPermissionFailedFormat), *error);
  return std::string(on ? askPermissionTurnedOn : askPermissionTurnedOff);
}

}  // namespace qva::setup
