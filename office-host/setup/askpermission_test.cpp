#include "setup/askpermission.h"

#include <gtest/gtest.h>

namespace qva::setup {
namespace {

TEST(AskPermissionWord, Words) {
  struct Case {
    std::string word;
    std::optional<bool> want;
  } cases[] = {
      {"on", true},   {"ON", true},     {"Yes", true},  {"yes", true},   {"YES", true},
      {"off", false}, {"OFF", false},   {"no", false},  {"No", false},
      {"1", std::nullopt}, {"", std::nullopt}, {"0", std::nullopt}, {"true", std::nullopt},
      {" on", std::nullopt}, {"on ", std::nullopt}, {"y", std::nullopt}, {"onn", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("word \"" + c.word + "\"");
    EXPECT_EQ(askPermissionWord(c.word), c.want);
  }
}

TEST(AskPermissionWord, TextsAndTheElevatedCopysArguments) {
  EXPECT_EQ(askPermissionUsage, "Usage: quelmar-veraduz-azirer.exe --ask-permission on|off\n");
  EXPECT_EQ(askPermissionRelaunchArgs("ON"), "--ask-permission on");
  EXPECT_EQ(askPermissionRelaunchArgs("Off"), "--ask-permission off");
  EXPECT_EQ(askPermissionResultText(true, std::nullopt),
            "Done. Quelmar Tech now needs somebody at this computer to click OK before connecting.\n");
  EXPECT_EQ(askPermissionResultText(false, std::nullopt), "Done. Quelmar Tech can connect to this computer without asking.\n");
  EXPECT_EQ(askPermissionResultText(true, "the Quelmar Veraduz Azirer service is not installed: gone"),
            "Could not change the setting: the Quelmar Veraduz Azirer service is not installed: gone\n");
}

}  // namespace
}  // namespace qva::setup
