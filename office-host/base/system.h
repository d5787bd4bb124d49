#pragma once
// The operating system's side of errors, environment and standard streams.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

// An error carrying a system error code (errno or a Win32 code), worded as the system words it.
// "Not found" codes also answer is(errNotExist()).
Error systemError(std::uint32_t code);

// systemError for the calling thread's last error (errno or GetLastError()).
Error lastSystemError();

// An environment variable; nullopt when it is not set.
std::optional<std::string> getEnv(std::string_view name);

// Writes text to standard output or error whole, unbuffered. On a Windows console the text
// is shown as Unicode; elsewhere the UTF-8 bytes are written as they are, LF line ends kept.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Ends the process at once with `status`, without running destructors or waiting for tasks.
[[noreturn]] void exitProcess(int status);

}  // namespace qva
