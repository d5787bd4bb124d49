#include "setup/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "setup/testrig.h"

namespace qva::setup {
namespace {

using testing::Events;
using testing::Rig;
using testing::svc;

constexpr std::string_view removedText =
    "\nQuelmar Veraduz Azirer has been removed.\n"
    "The computer is still listed in the admin console until you delete it there.\n";

// An installed computer with its service, the entries and shortcuts, and the uninstaller's own copy.
void installedWithEverything(Rig& rig, bool fromInside) {
  // A failed ASSERT in this helper returns from the helper alone; the calling test would go on
  // with a half-built installation.
  rig.installed();
  rig.serviceRunning();
  ASSERT_TRUE(fs::makeDirs(fs::join(rig.dir(), "state")));
  ASSERT_TRUE(fs::writeFile(fs::join(fs::join(rig.dir(), "logs"), "host.log"), "log"));
  ASSERT_TRUE(fs::makeDirs(startMenuDir(rig.env)));
  for (const auto& s : startMenuShortcuts(startMenuDir(rig.env), rig.target())) ASSERT_TRUE(fs::writeFile(s.path, "lnk"));
  ASSERT_TRUE(fs::makeDirs(rig.folders().publicDesktop));
  ASSERT_TRUE(fs::writeFile(fs::join(rig.folders().publicDesktop, "Quelmar Veraduz Azirer.lnk"), "lnk"));
  ASSERT_TRUE(fs::writeFile(fs::join(rig.folders().commonPrograms, "Quelmar Veraduz Azirer.lnk"), "lnk"));
  // A stranger's shortcut in the same folder, which must survive the uninstall.
  ASSERT_TRUE(fs::writeFile(fs::join(rig.folders().commonPrograms, "Other.lnk"), "lnk"));
  rig.entry.values = {{"DisplayName", std::string("Quelmar Veraduz Azirer")}};
  // Makes the installed program the running one, so the removal has to leave that file behind and
  // ask for a remover. Otherwise the download copy runs and the folder can go whole.
  if (fromInside) rig.exe = rig.target();
}

// The steps before the folder, in their order.
Events stepsBeforeTheFolder(const Rig& rig) {
  const std::string sys = rig.folders().systemDir;
  // One query reports 3 (stopPending), and after 250 ms the next reports 1 (stopped), as
  // queriesUntilStopped is 1. Shortcut removals follow the last entry but are missing here, since
  // they go straight to the file system.
  return {"setup lock",
          "working dir " + sys,
          "connect",
          "open " + svc(),
          "stop " + svc(),
          "query " + svc() + " 3",
          "sleep 250ms",
          "query " + svc() + " 1",
          "delete " + svc(),
          "sleep 1s",
          "close " + svc(),
          "close manager",
          "run hidden " + fs::join(sys, "taskkill.exe") + " [/F] [/IM] [quelmar-veraduz-azirer.exe] [/FI] [PID ne 4242]",
          "run hidden " + fs::join(sys, "schtasks.exe") + " [/Delete] [/TN] [Quelmar Veraduz Azirer] [/F]",
          "remove uninstall entry"};
}

void expectEntriesGone(const Rig& rig) {
  EXPECT_FALSE(fs::exists(startMenuDir(rig.env)));
  EXPECT_FALSE(fs::exists(fs::join(rig.folders().publicDesktop, "Quelmar Veraduz Azirer.lnk")));
  EXPECT_FALSE(fs::exists(fs::join(rig.folders().commonPrograms, "Quelmar Veraduz Azirer.lnk")));
  // Shows that the shortcuts are removed by name and the shared folder is not emptied.
  EXPECT_TRUE(fs::exists(fs::join(rig.folders().commonPrograms, "Other.lnk")));
  EXPECT_TRUE(rig.entry.values.empty());
  // Holds only if the handle was closed after the deletion mark, because the fake erases the
  // service at that point.
  EXPECT_FALSE(rig.services.services.contains(svc()));
}

TEST(RunUninstall, QuietFromInsideLeavesOnlyItselfAndStartsTheRemoverLast) {
  Rig rig;
  installedWithEverything(rig, true);
  EXPECT_EQ(runUninstall(rig.env, true), 0);
  const std::string sys = rig.folders().systemDir;
  Events want = stepsBeforeTheFolder(rig);
  want.push_back("setup lock released");
  want.push_back("delete at reboot " + rig.target());
  want.push_back("delete at reboot " + rig.dir());
  want.push_back("detached " + fs::join(sys, "cmd.exe") + " | cmd.exe /c ping -n 4 127.0.0.1 >nul & rmdir /s /q \"" +
                 rig.dir() + "\" | in " + sys);
  EXPECT_EQ(rig.events, want);
  EXPECT_EQ(rig.out, removedText);
  EXPECT_EQ(rig.err, "");
  expectEntriesGone(rig);
  EXPECT_TRUE(fs::exists(rig.target()));
  EXPECT_FALSE(fs::exists(rig.cfg()));
  EXPECT_FALSE(fs::exists(fs::join(rig.dir(), "logs")));
  EXPECT_FALSE(fs::exists(fs::join(rig.dir(), "state")));
}

TEST(RunUninstall, InteractiveYesRemovesAndTheRemoverComesAfterThePause) {
  for (std::string answer : {"Y", "yes", "  y  "}) {
    SCOPED_TRACE(answer);
    Rig rig(answer + "\n\n");
    installedWithEverything(rig, true);
    EXPECT_EQ(runUninstall(rig.env, false), 0);
    EXPECT_EQ(rig.out,
              "Quelmar Veraduz Azirer 0.3.21\n\n"
              "This removes Quelmar Veraduz Azirer from this computer: the service, the\n"
              "program and its settings. Nobody will be able to connect to it remotely.\n"
              "Uninstall? (y/N): " +
                  std::string(removedText) + "\nPress Enter to close...");
    ASSERT_GE(rig.events.size(), 6u);
    // The deletion at the next restart as a backstop, the console watched through the pause (its line was
    // buffered with the answer), then the remover, as the very last act.
    EXPECT_EQ(Events(rig.events.end() - 6, rig.events.end() - 1),
              (Events{"setup lock released", "delete at reboot " + rig.target(), "delete at reboot " + rig.dir(),
                      "watch console close", "console close watch ends"}));
    EXPECT_TRUE(rig.events.back().starts_with("detached ")) << rig.events.back();
    expectEntriesGone(rig);
  }
}

TEST(RunUninstall, TheRemoverWaitsForEnterToBePressed) {
  // Input arrives a line at a time: the pause's read is an event of its own, before the remover.
  Rig rig("y\n");
  installedWithEverything(rig, true);
  EXPECT_EQ(runUninstall(rig.env, false), 0);
  ASSERT_GE(rig.events.size(), 4u);
  EXPECT_EQ(Events(rig.events.end() - 4, rig.events.end() - 1),
            (Events{"watch console close", "read input", "console close watch ends"}));
  EXPECT_TRUE(rig.events.back().starts_with("detached ")) << rig.events.back();
}

// Closing the window or Ctrl+C at "Press Enter to close..." ends the process there: the remover starts
// from that event, once, and the restart's deletion was registered before the pause all the same.
TEST(RunUninstall, ClosingTheConsoleAtThePauseStartsTheRemoverOnce) {
  Rig rig("y\n");
  installedWithEverything(rig, true);
  rig.onRead = [&] {
    if (rig.processes.watchingConsole()) rig.processes.closeConsole();
  };
  EXPECT_EQ(runUninstall(rig.env, false), 0);
  const std::string sys = rig.folders().systemDir;
  const std::string remover = "detached " + fs::join(sys, "cmd.exe") +
                              " | cmd.exe /c ping -n 4 127.0.0.1 >nul & rmdir /s /q \"" + rig.dir() + "\" | in " + sys;
  ASSERT_GE(rig.events.size(), 8u);
  EXPECT_EQ(Events(rig.events.end() - 8, rig.events.end()),
            (Events{"setup lock released", "delete at reboot " + rig.target(), "delete at reboot " + rig.dir(),
                    "watch console close", "console closed", remover, "read input", "console close watch ends"}));
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), remover), 1);
}

TEST(RunUninstall, AnswersThatRemoveNothing) {
  // The empty string is input that ends without a line; it counts as a no, like a bare Enter.
  for (std::string typed : {"\n", "n\n", "no\n", "x\n", ""}) {
    SCOPED_TRACE(typed);
    Rig rig(typed);
    installedWithEverything(rig, true);
    EXPECT_EQ(runUninstall(rig.env, false), 0);
    EXPECT_TRUE(rig.out.ends_with("Uninstall? (y/N): Nothing was removed.\n\nPress Enter to close...")) << rig.out;
    // The question comes before doUninstall, so a refusal does not even claim the setup lock.
    for (const auto& e : rig.events) EXPECT_EQ(e, "read input");
    EXPECT_TRUE(fs::exists(rig.cfg()));
    EXPECT_TRUE(fs::exists(startMenuDir(rig.env)));
  }
}

TEST(RunUninstall, NotElevatedItOnlyAsksForElevation) {
  for (bool quiet : {false, true}) {
    Rig rig;
    rig.elevation.elevated = false;
    EXPECT_EQ(runUninstall(rig.env, quiet), 0);
    // The relaunched process must get --quiet again, or it would stop to ask. Nothing is printed
    // and the status is 0, since the work passes to the elevated process.
    EXPECT_EQ(rig.events, (Events{quiet ? "relaunch elevated --uninstall --quiet" : "relaunch elevated --uninstall"}));
    EXPECT_EQ(rig.out, "");
  }
}

TEST(RunUninstall, FromAnotherCopyTheFolderGoesAtOnce) {
  Rig rig;
  installedWithEverything(rig, false);
  EXPECT_EQ(runUninstall(rig.env, true), 0);
  // The running copy lies in the download folder, so nothing holds the installation folder and it
  // goes within doUninstall.
  EXPECT_FALSE(fs::exists(rig.dir()));
  EXPECT_EQ(rig.events.back(), "setup lock released") << "no remover";
  EXPECT_TRUE(fs::exists(rig.exe));
  expectEntriesGone(rig);
}

// Missing service, files and folder are no errors, so uninstalling twice ends with status 0 both
// times.
TEST(RunUninstall, NothingInstalledIsRemovedAllTheSame) {
  Rig rig;
  EXPECT_EQ(runUninstall(rig.env, true), 0);
  EXPECT_EQ(rig.out, removedText);
  EXPECT_EQ(rig.events.back(), "setup lock released");
}

TEST(RunUninstall, ARemoverThatCannotStartLeavesTheRestToTheNextRestart) {
  Rig rig;
  installedWithEverything(rig, true);
  rig.processes.detachedError = Error::system("The system cannot find the file specified.", 2);
  EXPECT_EQ(runUninstall(rig.env, true), 0);
  ASSERT_GE(rig.events.size(), 3u);
  EXPECT_EQ(Events(rig.events.end() - 3, rig.events.end() - 1),
            (Events{"delete at reboot " + rig.target(), "delete at reboot " + rig.dir()}));
  EXPECT_TRUE(rig.events.back().starts_with("detached ")) << rig.events.back();
  EXPECT_EQ(rig.out, removedText);
}

TEST(RunUninstall, AFolderThatCannotBeRemovedIsReportedWithStatusOne) {
  Rig rig("y\n\n");
  installedWithEverything(rig, false);
  // Set after construction, yet the flow sees it because env refers to this machine. The relative
  // name is refused instead of being resolved against the working folder.
  rig.machine.folders.installDir = "Quelmar Veraduz Azirer";  // the Program Files folder was unknown
  EXPECT_EQ(runUninstall(rig.env, false), 1);
  EXPECT_EQ(rig.err, "\nUninstall did not finish: cannot tell where Quelmar Veraduz Azirer is installed "
                     "(ProgramFiles is not set)\n");
  // The failure text goes to err, so out holds just the question and the pause.
  EXPECT_TRUE(rig.out.ends_with("Uninstall? (y/N): \nPress Enter to close...")) << rig.out;
  EXPECT_TRUE(fs::exists(rig.cfg()));
  EXPECT_FALSE(fs::exists(startMenuDir(rig.env))) << "the steps before the folder are done";
}

TEST(RunUninstall, AnotherSetupRunningRemovesNothing) {
  Rig rig;
  installedWithEverything(rig, false);
  // The lock is claimed before the first change, so the service and the files are untouched.
  rig.processes.lockError = Error("another setup of Quelmar Veraduz Azirer is running on this computer");
  EXPECT_EQ(runUninstall(rig.env, true), 1);
  EXPECT_EQ(rig.err, "\nUninstall did not finish: another setup of Quelmar Veraduz Azirer is running on this computer\n");
  EXPECT_TRUE(fs::exists(rig.cfg()));
  EXPECT_TRUE(rig.services.services.contains(svc()));
}

TEST(RemoverCommandLine, TheFolderQuotedAndNothingCmdWouldExpand) {
  EXPECT_EQ(removerCommandLine(R"(C:\Program Files\Quelmar Veraduz Azirer)").value_or(""),
            R"(cmd.exe /c ping -n 4 127.0.0.1 >nul & rmdir /s /q "C:\Program Files\Quelmar Veraduz Azirer")");
  // The first would have %TEMP% expanded inside the quotes; in the second the quote after "a"
  // would close the name and let "del x" run as a command of its own.
  for (std::string bad : {R"(C:\%TEMP%\Quelmar Veraduz Azirer)", R"(C:\a" & del x & "\Quelmar Veraduz Azirer)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(removerCommandLine(bad));
  }
}

}  // namespace
}  // namespace qva::setup
