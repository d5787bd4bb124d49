#include "gateway/hostname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/fs.h"
#include "base/system.h"

namespace qva {
namespace {

#ifdef _WIN32
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
#endif

// Checked against a second source of the same name, so a truncated or garbled read shows.
TEST(HostName, IsTheNameTheSystemKnowsThisComputerBy) {
  const std::string name = hostName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
#ifdef _WIN32
  // The NetBIOS name is the DNS host name, upper-cased and cut to 15 characters.
  const std::string netbios = getEnv("COMPUTERNAME").value_or("");
  ASSERT_FALSE(netbios.empty());
  EXPECT_TRUE(lower(name).starts_with(lower(netbios))) << name << " vs " << netbios;
#else
  auto kernel = fs::readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernel) << kernel.error().message();
  std::string expected = *kernel;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(name, expected);
#endif
}

}  // namespace
}  // namespace qva
