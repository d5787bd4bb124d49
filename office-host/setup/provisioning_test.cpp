#include "setup/provisioning.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/tempdir.h"

namespace qva::setup {
namespace {

TEST(LoadProvisioning, Forms) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::optional<std::string> file;     // nullopt: no file
    std::optional<std::string> gateway;  // nullopt: the file is ignored
    std::string label;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"mode tech with a gateway", R"({"gateway":"gw.example:8443","mode":"tech","label":"Dr Lee"})", "gw.example:8443",
       "Dr Lee"},
      {"byte-order mark, no gateway: the default", bom + R"({"mode":"tech"})", defaultGatewayHost, ""},
      {"an empty gateway is the default", R"({"mode":"tech","gateway":""})", defaultGatewayHost, ""},
      {"keys match without regard to case; others are ignored", R"({"Mode":"tech","GATEWAY":"g.example","x":[1]})",
       "g.example", ""},
      {"mode Tech", R"({"mode":"Tech","gateway":"g.example"})", std::nullopt, ""},
      {"mode with a blank", R"({"mode":"tech ","gateway":"g.example"})", std::nullopt, ""},
      {"no mode", R"({"gateway":"g.example"})", std::nullopt, ""},
      {"not JSON", R"({"mode":"tech",)", std::nullopt, ""},
      {"a key of the wrong type", R"({"mode":"tech","gateway":5})", std::nullopt, ""},
      {"not an object", R"(["tech"])", std::nullopt, ""},
      {"a mark that is half a mark", "\xEF\xBB" R"({"mode":"tech"})", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qva::testing::TempDir dir;
    if (c.file) {
      ASSERT_TRUE(fs::writeFile(dir.file("provisioning.json"), *c.file));
    }
    auto got = loadProvisioningFrom(dir.path());
    ASSERT_EQ(got.has_value(), c.gateway.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Gateway, *c.gateway);
    EXPECT_EQ(got->Mode, "tech");
    EXPECT_EQ(got->Label, c.label);
  }
}

TEST(LoadProvisioning, AFolderOfThatNameIsNoFile) {
  qva::testing::TempDir dir;
  ASSERT_TRUE(fs::makeDirs(dir.file("provisioning.json")));
  EXPECT_FALSE(loadProvisioningFrom(dir.path()));
}

}  // namespace
}  // namespace qva::setup
