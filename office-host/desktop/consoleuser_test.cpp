/*
 * Pins the quoting rules with pairs of a raw argument and its expected quoted form, then one whole
 * command line.
 */
#include "desktop/consoleuser.h"

#include <gtest/gtest.h>

namespace qva {
namespace {

TEST(WindowsCommandLine, EachArgumentSurvivesTheRuntimesParsing) {
  // With the C++ escapes removed, a final backslash is doubled before the closing quote, while
  // those inside a path stay single.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\Q\\logs", "\"C:\\Program Files\\Q\\logs\""},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"no\\quote\\needed", "no\\quote\\needed"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(quoteWindowsArgument(arg), want) << arg;
  EXPECT_EQ(windowsCommandLine("C:\\Windows\\explorer.exe", {"C:\\Program Files\\Q\\logs"}),
            "C:\\Windows\\explorer.exe \"C:\\Program Files\\Q\\logs\"");
}

}  // namespace
}  // namespace qva
