/*
 * Plays the command against a rig whose fake service manager, elevation, clock and input log each
 * call in rig.events. Comparing that list whole checks the order of steps and also that nothing
 * else happened. Configuration and grant are files under rig.dir(), so their contents are read
 * back after a run. The pure word and text functions are tested first, then runAskPermission from
 * refusal to success and failure, and last restartService on its own for the timeout and the
 * failed query.
 */
#include "setup/askpermission.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "setup/testrig.h"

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
  // " on" and "on " are among the cases because the word is compared without trimming.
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

using testing::Events;
using testing::Rig;
using testing::svc;

TEST(RunAskPermission, WordsNotAcceptedPrintTheUsageAndNothingElse) {
  for (std::string word : {"1", "", "true", "y"}) {
    SCOPED_TRACE(word);
    // A line of input is ready, so the empty event list shows that the pause never read it.
    Rig rig("\n");
    rig.installed();
    runAskPermission(rig.env, word);
    EXPECT_EQ(rig.out, "Usage: quelmar-veraduz-azirer.exe --ask-permission on|off\n");
    EXPECT_EQ(rig.events, Events{}) << "no elevation, no pause";
  }
}

TEST(RunAskPermission, NotElevatedItRelaunchesWithTheLowerCasedWord) {
  for (std::string word : {"ON", "Yes", "off"}) {
    Rig rig;
    rig.elevation.elevated = false;
    runAskPermission(rig.env, word);
    // "Yes" must come out as "yes" and not "on": the word is passed on in lower case but not
    // reduced to one spelling.
    EXPECT_EQ(rig.events, (Events{"relaunch elevated --ask-permission " + asciiLower(word)}));
    EXPECT_EQ(rig.out, "");
  }
}

TEST(RunAskPermission, OnWritesTheSettingForgetsTheGrantAndRestartsTheService) {
  Rig rig("\n");
  rig.installed(R"({"gateway":"gw","practiceId":"P-1","token":"t","serverPort":0,"extra":[1]})");
  // With 2, the service answers two queries after the stop as still stopping (3) before it answers
  // stopped (1). That gives two sleeps, one second in all, between "stop" and "start".
  rig.serviceRunning(2);
  const std::string grant = fs::join(fs::join(rig.dir(), "state"), "consent-grant");
  ASSERT_TRUE(fs::makeDirs(fs::dirName(grant)));
  ASSERT_TRUE(fs::writeFile(grant, "{}"));

  runAskPermission(rig.env, "ON");
  // The writer adds the new key, keeps "extra" with its array though setup has no use for it here,
  // and puts out the keys sorted with an indent of two.
  EXPECT_EQ(fs::readFile(rig.cfg()).value_or(""),
            "{\n  \"askPermission\": true,\n  \"extra\": [\n    1\n  ],\n  \"gateway\": \"gw\",\n"
            "  \"practiceId\": \"P-1\",\n  \"serverPort\": 0,\n  \"token\": \"t\"\n}");
  EXPECT_FALSE(fs::exists(grant));
  // The service closes before the manager because restartService declares it later and locals are
  // destroyed in reverse order. Both are closed before the pause reads its line.
  EXPECT_EQ(rig.events, (Events{"connect", "open " + svc(), "query " + svc() + " 4", "stop " + svc(),
                                "query " + svc() + " 3", "sleep 500ms", "query " + svc() + " 3", "sleep 500ms",
                                "query " + svc() + " 1", "start " + svc(), "close " + svc(), "close manager",
                                "read input"}));
  EXPECT_EQ(rig.out,
            "Done. Quelmar Tech now needs somebody at this computer to click OK before connecting.\n"
            "\nPress Enter to close...");
  EXPECT_EQ(rig.services.services.at(svc()).starts, 1);

  // Again: one key still, and another restart.
  Rig again("\n");
  // Starts from the file the first run wrote, so the key is already there when the setting is made
  // again.
  again.installed(*fs::readFile(rig.cfg()));
  again.serviceRunning();
  runAskPermission(again.env, "on");
  // The two fallbacks differ, so two files that cannot be read do not pass as equal.
  EXPECT_EQ(fs::readFile(again.cfg()).value_or(""), fs::readFile(rig.cfg()).value_or("-"));
  EXPECT_EQ(again.services.services.at(svc()).starts, 1);
}

TEST(RunAskPermission, OffRemovesTheKeyAndAStoppedServiceIsJustStarted) {
  // Empty input: the pause meets the end at once, and the command finishes all the same because
  // the result of that read is dropped.
  Rig rig("");
  rig.installed(R"({"askPermission":true,"gateway":"gw","practiceId":"P-1","token":"t"})");
  rig.serviceRunning();
  rig.services.services[svc()].state = ServiceState::stopped;
  runAskPermission(rig.env, "no");
  // Off takes the key out instead of storing false.
  EXPECT_EQ(fs::readFile(rig.cfg()).value_or(""),
            "{\n  \"gateway\": \"gw\",\n  \"practiceId\": \"P-1\",\n  \"token\": \"t\"\n}");
  // One query that answers stopped (1) is enough: no stop is sent and the clock is not used.
  EXPECT_EQ(rig.events, (Events{"connect", "open " + svc(), "query " + svc() + " 1", "start " + svc(), "close " + svc(),
                                "close manager", "read input"}));
  EXPECT_EQ(rig.out, "Done. Quelmar Tech can connect to this computer without asking.\n\nPress Enter to close...");
}

TEST(RunAskPermission, Failures) {
  {
    SCOPED_TRACE("no configuration: nothing else is touched");
    Rig rig("\n");
    (void)fs::makeDirs(fs::join(rig.dir(), "state"));
    const std::string grant = fs::join(fs::join(rig.dir(), "state"), "consent-grant");
    ASSERT_TRUE(fs::writeFile(grant, "{}"));
    runAskPermission(rig.env, "on");
    EXPECT_TRUE(rig.out.starts_with("Could not change the setting: ")) << rig.out;
    // Two line feeds in a row: the first ends the failure text, the second begins the pause text.
    EXPECT_TRUE(rig.out.ends_with("\n\nPress Enter to close...")) << rig.out;
    // The grant is removed only after the setting was written, so a failed write leaves it in
    // place.
    EXPECT_TRUE(fs::exists(grant));
    // No "connect" here: a failed write also keeps the service from being restarted.
    EXPECT_EQ(rig.events, Events{"read input"});
  }
  {
    SCOPED_TRACE("service not installed: the setting is changed all the same");
    Rig rig("\n");
    rig.installed();
    runAskPermission(rig.env, "on");
    EXPECT_EQ(rig.out,
              "Could not change the setting: the Quelmar Veraduz Azirer service is not installed: The specified "
              "service does not exist as an installed service.\n\nPress Enter to close...");
    // The write comes before the restart, so the key is in the file although the text reports a
    // failure.
    EXPECT_NE(fs::readFile(rig.cfg()).value_or("").find("askPermission"), std::string::npos);
  }
  {
    SCOPED_TRACE("the manager cannot be reached: its error unchanged");
    Rig rig("\n");
    rig.installed();
    // Unlike a failed open, a failed connect gets no prefix, so the system's own words follow the
    // colon.
    rig.services.connectError = Error::system("Access is denied.", 5);
    runAskPermission(rig.env, "off");
    EXPECT_EQ(rig.out, "Could not change the setting: Access is denied.\n\nPress Enter to close...");
  }
}

TEST(RestartService, AServiceThatDoesNotStopIn20SecondsMakesTheStartFail) {
  Rig rig;
  // With -1 the service does not reach stopped within the 40 polls, and start meets one still
  // running.
  rig.serviceRunning(-1);
  auto r = restartService(rig.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "An instance of the service is already running.");
  // The query before the stop answers another state and is not in this count; the 40 are those of
  // the loop, each followed by a sleep.
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "query " + svc() + " 3"), 40);
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "sleep 500ms"), 40);
}

TEST(RestartService, AStatusQueryThatFailsStillStarts) {
  Rig rig;
  rig.serviceRunning();
  // The state beneath is stopped so that start can succeed; restartService cannot see it, because
  // its query fails.
  rig.services.services[svc()].state = ServiceState::stopped;
  rig.services.queryError = Error("query failed");
  ASSERT_TRUE(restartService(rig.env));
  EXPECT_EQ(rig.events, (Events{"connect", "open " + svc(), "query " + svc() + " fails", "start " + svc(),
                                "close " + svc(), "close manager"}));
}

}  // namespace
}  // namespace qva::setup
