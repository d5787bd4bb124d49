#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/system.h"

namespace qva {

Error systemError(std::uint32_t code) {
  std::string text = std::strerror(static_cast<int>(code));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error err = Error::system(std::move(text), code);
  return code == ENOENT ? err.matching(errNotExist()) : err;
}

Error lastSystemError() { return systemError(static_cast<std::uint32_t>(errno)); }

std::optional<std::string> getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

static void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStdout(std::string_view text) { writeAll(1, text); }
void writeStderr(std::string_view text) { writeAll(2, text); }

void exitProcess(int status) { std::_Exit(status); }

}  // namespace qva
