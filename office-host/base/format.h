#pragma once
// Text forms shared by log lines and messages: quoted text (%q), durations (%v of a duration)
// and numbers with one decimal (%.1f).

#include <chrono>
#include <string>
#include <string_view>

namespace qva {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other control
// bytes and each byte of invalid UTF-8 as \xhh, non-printable code points as \uhhhh or
// \Uhhhhhhhh; printable characters are kept as they are, and so are unassigned code points.
std::string quote(std::string_view s);

// Compact unit form without spaces: "0s", "999ns", "1.5µs", "500ms", "4s", "1m0s", "1h2m3.5s",
// "-1.5s". Below one second only the non-zero decimals are kept.
std::string formatDuration(std::chrono::nanoseconds d);

// One decimal, rounded half to even on the exact binary value ("0.2" for 0.25, "0.1" for
// 0.05, which is slightly above one twentieth); "NaN", "+Inf" and "-Inf" as such.
std::string formatOneDecimal(double v);

}  // namespace qva
