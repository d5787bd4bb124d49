#pragma once
// What the receiver's and the sender's POSIX file code share.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/system.h"

namespace qva::files {

inline Error opError(std::string_view op, const std::string& path, int code) {
  return wrap(systemError(static_cast<std::uint32_t>(code)), std::string(op) + " " + path);
}

// The same file on the same device: what a link or a swapped name cannot fake.
inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace qva::files
