#include "app/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/fs.h"

namespace qva {
namespace {

CommandLine parse(std::vector<std::string> args) { return parseCommandLine(args); }

TEST(CommandLine, FirstArgumentPicksTheMode) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::agentOrSetup},
      {{"--version"}, Mode::version},
      {{"-v", "x"}, Mode::version},
      {{"--help"}, Mode::help},
      {{"-h"}, Mode::help},
      {{"/?"}, Mode::help},
      {{"--setup"}, Mode::setup},
      {{"--move"}, Mode::setup},
      {{"--install"}, Mode::install},
      {{"--ask-permission"}, Mode::askPermission},
      {{"--start"}, Mode::start},
      {{"--uninstall"}, Mode::uninstall},
      {{"--service"}, Mode::service},
      {{"--enroll"}, Mode::enroll},
      {{"--config", "c.json"}, Mode::agent},
      {{"--desktop", "Default", "--version"}, Mode::agent},  // only A[0] selects
      {{"x", "--help"}, Mode::agent},
      {{"--VERSION"}, Mode::agent},  // case-sensitive
      {{"-V"}, Mode::agent},
      {{""}, Mode::agent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.args).mode, c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(CommandLine, SetupMovesOnlyWithMoveRightAfterIt) {
  EXPECT_TRUE(parse({"--setup", "--move"}).move);
  EXPECT_FALSE(parse({"--setup", "x", "--move"}).move);
  EXPECT_FALSE(parse({"--setup"}).move);
  EXPECT_TRUE(parse({"--move", "anything"}).move);
}

TEST(CommandLine, InstallAndEnrollTakeAndSkipOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::string gateway, code, config;
    bool reenroll;
  } cases[] = {
      {{"--install", "--gateway", "gw.example", "--code", "KVRA-1"}, "gw.example", "KVRA-1", "", false},
      {{"--install", "--code", "C", "--reenroll", "--gateway", "g"}, "g", "C", "", true},
      {{"--install", "--gateway"}, "", "", "", false},                       // no value: ignored
      {{"--install", "--gateway", "--reenroll"}, "--reenroll", "", "", false},  // the value is taken as is and skipped
      {{"--install", "--gateway", "a", "--gateway", "b"}, "b", "", "", false},  // later wins
      {{"--install", "--config", "x"}, "", "", "", false},                   // install has no --config
      {{"--enroll", "--config", "c.json", "--gateway", "g", "--code", "K"}, "g", "K", "c.json", false},
      {{"--enroll", "--code", "--config", "c.json"}, "", "--config", "", false},
      {{"--enroll", "--reenroll"}, "", "", "", false},
  };
  for (const auto& c : cases) {
    CommandLine cmd = parse(c.args);
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    EXPECT_EQ(cmd.gateway, c.gateway);
    EXPECT_EQ(cmd.code, c.code);
    EXPECT_EQ(cmd.configFlag.value_or(""), c.config);
    EXPECT_EQ(cmd.reenroll, c.reenroll);
  }
}

TEST(CommandLine, ServiceAndAgentTakeTheLastConfigWithoutSkipping) {
  struct Case {
    std::vector<std::string> args;
    std::string config, desktop;
    bool preLogon;
  } cases[] = {
      {{"--service", "--config", "a"}, "a", "", false},
      {{"--service", "--config", "--config", "b"}, "b", "", false},  // the value is not skipped
      {{"--service", "--config"}, "(none)", "", false},
      {{"--config", "a", "--desktop", "Winlogon", "--prelogon"}, "a", "Winlogon", true},
      {{"--prelogon", "--config", "a", "--config", "b"}, "b", "", true},
      {{"--desktop", "Default", "--config"}, "(none)", "Default", false},  // --config last: ignored
      {{"--desktop", "--prelogon"}, "(none)", "--prelogon", true},
      {{"x", "--config", ""}, "", "", false},
  };
  for (const auto& c : cases) {
    CommandLine cmd = parse(c.args);
    SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + " args)");
    EXPECT_EQ(cmd.configFlag.value_or("(none)"), c.config);
    EXPECT_EQ(cmd.desktop, c.desktop);
    EXPECT_EQ(cmd.preLogon, c.preLogon);
  }
  EXPECT_EQ(parse({"--service", "--prelogon"}).preLogon, false);
}

TEST(CommandLine, UninstallIsQuietWithQuietAnywhereAfterIt) {
  EXPECT_TRUE(parse({"--uninstall", "--quiet"}).quiet);
  EXPECT_TRUE(parse({"--uninstall", "x", "--quiet"}).quiet);
  EXPECT_FALSE(parse({"--uninstall"}).quiet);
  EXPECT_FALSE(parse({"--uninstall", "--QUIET"}).quiet);
}

TEST(CommandLine, AskPermissionTakesTheNextWordAsIs) {
  EXPECT_EQ(parse({"--ask-permission", "on"}).askWord, "on");
  EXPECT_EQ(parse({"--ask-permission", "OFF", "x"}).askWord, "OFF");
  EXPECT_EQ(parse({"--ask-permission"}).askWord, "");
}

TEST(ConfigPath, FlagThenEnvironmentThenBesideTheExecutable) {
  const std::string dir = "install dir";
  const std::string beside = dir + std::string(1, fs::separator) + "config.json";
  struct Case {
    std::optional<std::string> flag, environment;
    std::string path;
  } cases[] = {
      {"flag.json", "env.json", "flag.json"},
      {std::nullopt, "env.json", "env.json"},
      {"", "env.json", beside},  // an empty --config replaces the environment variable
      {std::nullopt, "", beside},
      {std::nullopt, std::nullopt, beside},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveConfigPath(c.flag, c.environment, dir), c.path);
}

TEST(Usage, StartsWithTheVersionAndEndsEveryLineWithALineFeed) {
  const std::string& text = usage();
  EXPECT_TRUE(text.starts_with(std::string("Quelmar Veraduz Azirer ") + QVA_VERSION + "\n\nThis program is installed"));
  EXPECT_TRUE(text.ends_with("(or set QUELMAR_CONNECT_CONFIG)\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("\n      .\\install.ps1 -Gateway <gateway-host> -Code <KVRA-XXXX-XXXX>\n"), std::string::npos);
  EXPECT_EQ(versionLine(), std::string("Quelmar Veraduz Azirer ") + QVA_VERSION + "\n");
}

TEST(InstallDir, ProgramFilesOrTheBareFolderName) {
  EXPECT_EQ(installDirFrom(std::nullopt), "Quelmar Veraduz Azirer");
  EXPECT_EQ(installDirFrom(std::string("")), "Quelmar Veraduz Azirer");
  EXPECT_EQ(installDirFrom(std::string("PF")), std::string("PF") + std::string(1, fs::separator) + "Quelmar Veraduz Azirer");
}

}  // namespace
}  // namespace qva
