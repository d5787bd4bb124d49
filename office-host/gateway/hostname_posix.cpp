#include <unistd.h>

#include <array>
#include <cstring>

#include "gateway/hostname.h"

namespace qva {

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  // POSIX leaves termination unspecified when the name was truncated; the last byte stays NUL.
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

}  // namespace qva
