#pragma once
// What the receiver's and the sender's Windows file code share.
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/system.h"

namespace qva::files {

inline Error opError(std::string_view op, const std::string& path) {
  return wrap(lastSystemError(), std::string(op) + " " + path);
}

}  // namespace qva::files
