#include <gtest/gtest.h>

#include "desktop/inputdesktop.h"

namespace qva {
namespace {

// The interactive session's input desktop is "Default" unless the logon or screen-saver desktop has
// the input; the test process runs on the user's desktop.
TEST(InputDesktopWindows, ReadsTheNameOfTheInputDesktop) {
  auto name = inputDesktopName();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "Default");
  EXPECT_TRUE(sameDesktop(*name, "winsta0\\default"));
  EXPECT_EQ(describeInputDesktop(), "\"Default\"");
}

}  // namespace
}  // namespace qva
