#pragma once
// The input desktop (the one receiving keyboard and mouse): its name, whether a name denotes the same
// desktop as a full "station\desktop" path, and a text for log lines.

#include <string>
#include <string_view>

#include "base/errors.h"

namespace qva {

// The bare name of the current input desktop: "Default", "Winlogon", "Screen-saver". On Windows from
// OpenInputDesktop; errors read "OpenInputDesktop: ..." or "GetUserObjectInformation(UOI_NAME): ...".
// The Linux build reads the file "input-desktop-name" in the stand-ins' folder, "Default" without it.
Result<std::string> inputDesktopName();

// True when bareName equals the part of fullPath after its last backslash (all of it without one),
// ignoring case under Unicode simple case folding (every C and S mapping of Unicode 15.0). Text is
// UTF-8; bytes that are not valid UTF-8 compare as themselves.
bool sameDesktop(std::string_view bareName, std::string_view fullPath);

// Two bare names compared as sameDesktop compares them: equal under simple case folding.
bool sameDesktopName(std::string_view a, std::string_view b);

// The input desktop's name quoted for a log line, or "unknown: " and the error's text.
std::string describeInputDesktop();

}  // namespace qva
