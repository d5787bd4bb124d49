/*
 * Puts the operation and path in front of the system's words for a code.
 */
#include "files/filesystem.h"

#include "base/system.h"

namespace qva::files {

Error pathError(std::string_view op, std::string_view path, std::uint32_t code) {
  return wrap(systemError(code), std::string(op) + " " + std::string(path));
}

}  // namespace qva::files
