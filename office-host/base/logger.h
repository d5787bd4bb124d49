#pragma once
// The process-wide logger. Each line reads "YYYY/MM/DD hh:mm:ss <prefix><message>\n" in local time, and goes
// whole to every destination in turn, so lines from different tasks never interleave.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/writer.h"

namespace qva::log {

inline constexpr std::string_view programPrefix = "quelmar-veraduz-azirer: ";

void setPrefix(std::string prefix);
// Destinations in the order they receive each line. The default is standard error alone.
void setDestinations(std::vector<std::shared_ptr<Writer>> destinations);
// For tests: the clock the time stamps are read from.
void setClock(std::function<std::chrono::system_clock::time_point()> now);

// Formats a whole line as it will be written.
std::string formatLine(std::chrono::system_clock::time_point when, std::string_view message);

void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qva::log
