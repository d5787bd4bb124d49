#include "setup/install.h"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/fs.h"
#include "resources/tray_icon.h"
#include "setup/installfiles.h"
#include "setup/testrig.h"

namespace qva::setup {
namespace {

using testing::Events;
using testing::Rig;
using testing::svc;

// Spelled out here rather than shared with the installer, so a change of wording has to be made on
// purpose in both places.
constexpr std::string_view doneText =
    "\nDone. The service is running and starts at boot.\n"
    "Exited from the tray? Start menu > Quelmar Veraduz Azirer turns it back on.\n";

// Built per rig because the log path contains that rig's own installation folder.
std::string doneLines(const Rig& rig) {
  return std::string(doneText) + "Logs: " + fs::join(fs::join(rig.dir(), "logs"), "host.log") +
         "\nTo remove it: Settings > Apps > Quelmar Veraduz Azirer > Uninstall.\n";
}

// The calls after the program is in place: a deletion at the next restart taken back, the service made
// afresh, the entry and both shortcuts.
Events serviceAndEntries(const Rig& rig) {
  const std::string cmd = serviceCommandLine(rig.target(), rig.cfg());
  return {"keep at reboot " + rig.target(), "keep at reboot " + rig.dir(), "connect", "open " + svc() + " fails", "create " + svc() + " " + cmd, "start " + svc(), "close " + svc(),
          "close manager", "write uninstall entry",
          "shortcut " + fs::join(startMenuDir(rig.env), "Quelmar Veraduz Azirer.lnk"),
          "shortcut " + fs::join(startMenuDir(rig.env), "Uninstall Quelmar Veraduz Azirer.lnk"), "setup lock released"};
}

// Takes the first list by value, so it can be extended and returned without changing the caller's.
Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DoInstall, FirstInstallWithACodeEnrollsCopiesAndRegistersInOrder) {
  Rig rig;
  auto r = doInstall(rig.env, "gw.example:8443", "KVRA-ABCD-EFGH", false);
  ASSERT_TRUE(r) << r.error().message();

  // No service yet: the held image read and staged, the stop finds nothing, then the service.
  EXPECT_EQ(rig.events, concat({"setup lock", "enroll gw.example:8443 KVRA-ABCD-EFGH", "read " + rig.exe, "connect",
                                "open " + svc() + " fails", "close manager"},
                               serviceAndEntries(rig)));
  EXPECT_EQ(rig.out, "Enrolling with gw.example:8443 ...\n" + doneLines(rig));
  EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the new program");
  EXPECT_EQ(fs::fileSize(fs::join(rig.dir(), "quelmar-connect.ico")).value_or(-1), std::int64_t(trayIconICO.size()));
  EXPECT_TRUE(fs::exists(fs::join(rig.dir(), "logs")));
  auto cfg = fs::readFile(rig.cfg());
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find(R"("gateway": "gw.example:8443")"), std::string::npos) << *cfg;
  EXPECT_EQ(cfg->find("askPermission"), std::string::npos);

  const auto& made = rig.services.services.at(svc()).settings;
  EXPECT_EQ(made.displayName, "Quelmar Veraduz Azirer");
  EXPECT_EQ(made.description, "Quelmar Connect office host (secure remote access).");
  EXPECT_EQ(made.commandLine, "\"" + rig.target() + "\" --service --config \"" + rig.cfg() + "\"");
  EXPECT_EQ(rig.services.services.at(svc()).state, ServiceState::running);
  ASSERT_EQ(rig.shortcuts.made.size(), 2u);
  EXPECT_EQ(rig.shortcuts.made[0], startMenuShortcuts(startMenuDir(rig.env), rig.target())[0]);
  EXPECT_TRUE(fs::exists(startMenuDir(rig.env)));
  EXPECT_EQ(rig.entry.values, uninstallValues(rig.target(), "0.3.21", std::int64_t(15)));
}

TEST(DoInstall, UpgradeKeepsTheConfigurationAndRenewsExecutableAndService) {
  const std::string config = R"({"askPermission":true,"gateway":"gw.old.example","practiceId":"P-1","token":"t"})";
  Rig rig;
  rig.installed(config);
  rig.serviceRunning(2);
  ASSERT_TRUE(fs::writeFile(rig.target() + ".old-20250101-010101", "older"));
  ASSERT_TRUE(fs::writeFile(fs::join(rig.dir(), "keep.txt"), "other"));

  auto r = doInstall(rig.env, "", "", false);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(rig.out,
            "== Quelmar Connect - office host setup ==\n"
            "   version: 0.3.21\n"
            "\n"
            "This computer is already set up - upgrading it in place.\n"
            "  gateway:  gw.old.example\n"
            "  computer: P-1\n"
            "  asks permission before Quelmar Tech connects: yes (kept)\n"
            "\n" +
                doneLines(rig));
  // The new program staged first; then stopped (two polls still pending), deleted, a second's pause;
  // gone once its handle closed.
  EXPECT_EQ(rig.events, concat({"setup lock", "read " + rig.exe, "connect", "open " + svc(), "stop " + svc(),
                                "query " + svc() + " 3",
                                "sleep 250ms", "query " + svc() + " 3", "sleep 250ms", "query " + svc() + " 1",
                                "delete " + svc(), "sleep 1s", "close " + svc(), "close manager"},
                               serviceAndEntries(rig)));
  EXPECT_EQ(fs::readFile(rig.cfg()).value_or(""), config);
  EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the new program");
  EXPECT_FALSE(fs::exists(rig.target() + ".old-20250101-010101")) << "swept";
  EXPECT_TRUE(fs::exists(fs::join(rig.dir(), "keep.txt")));
}

// The file exists, so this counts as an upgrade even though its content cannot be parsed. Nobody
// is asked to enroll again and the broken text stays in place.
TEST(DoInstall, AnUnreadableConfigurationStillUpgradesWithTheShortBanner) {
  Rig rig;
  rig.installed("{not json");
  ASSERT_TRUE(doInstall(rig.env, "", "", false));
  // Three line breaks stand before Done: the banner's last line ends with one, upgradeNote adds
  // one, and the closing text starts with one.
  EXPECT_TRUE(rig.out.starts_with("== Quelmar Connect - office host setup ==\n   version: 0.3.21\n\n"
                                  "This computer is already set up - upgrading it in place.\n\n\nDone."))
      << rig.out;
  EXPECT_EQ(fs::readFile(rig.cfg()).value_or(""), "{not json");
}

TEST(DoInstall, ServiceStillMarkedForDeletionIsCreatedOnceItHasGone) {
  Rig rig;
  rig.services.createsMarkedForDelete = 3;
  ASSERT_TRUE(doInstall(rig.env, "gw", "KVRA-ABCD-EFGH", false));
  const std::string cmd = serviceCommandLine(rig.target(), rig.cfg());
  const Events tail(rig.events.begin() + 9, rig.events.begin() + 17);
  EXPECT_EQ(tail, (Events{"open " + svc() + " fails", "create " + svc() + " fails", "sleep 250ms",
                          "create " + svc() + " fails", "sleep 250ms", "create " + svc() + " fails", "sleep 250ms",
                          "create " + svc() + " " + cmd}));
}

TEST(DoInstall, AServiceThatNeverGoesEndsTheInstallationAfterItsRetries) {
  Rig rig;
  // More refusals than there are tries, so the loop runs to its end.
  rig.services.createsMarkedForDelete = 1000;
  auto r = doInstall(rig.env, "gw", "KVRA-ABCD-EFGH", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install service: The specified service has been marked for deletion.");
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "create " + svc() + " fails"), 40);
  // One fewer than the tries, because no pause follows the last one.
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "sleep 250ms"), 39);
  // The service's failure returns before the uninstall entry is written.
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "write uninstall entry"), 0);
  // With the configuration kept, a later run takes the upgrade path and needs no new code.
  EXPECT_TRUE(fs::exists(rig.cfg())) << "the enrollment stays written";
}

TEST(DoInstall, AnExistingServiceIsStoppedAndDeletedBeforeItIsMadeAgain) {
  Rig rig;
  rig.installed();
  rig.exe = rig.target();  // setup runs from the installed program: no stop, no copy
  rig.serviceRunning();
  ASSERT_TRUE(doInstall(rig.env, "", "", false));
  const std::string cmd = serviceCommandLine(rig.target(), rig.cfg());
  EXPECT_EQ(rig.events, (Events{"setup lock", "keep at reboot " + rig.target(), "keep at reboot " + rig.dir(), "connect",
                                "open " + svc(), "stop " + svc(), "sleep 1s",
                                "delete " + svc(), "close " + svc(), "sleep 1s", "create " + svc() + " " + cmd,
                                "start " + svc(), "close " + svc(), "close manager", "write uninstall entry",
                                "shortcut " + fs::join(startMenuDir(rig.env), "Quelmar Veraduz Azirer.lnk"),
                                "shortcut " + fs::join(startMenuDir(rig.env), "Uninstall Quelmar Veraduz Azirer.lnk"),
                                "setup lock released"}));
  EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the old program");
}

TEST(DoInstall, TheRunningExecutableIsComparedIgnoringCase) {
  Rig rig;
  rig.installed();
  // Differs from the target only in the case of its letters, as Windows may report the path of a
  // running program.
  rig.exe = rig.dir() + fs::separator + "QUELMAR-Veraduz-Azirer.EXE";
  ASSERT_TRUE(doInstall(rig.env, "", "", false));
  EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the old program") << "no copy onto itself";
}

// The enrollment paths: a given code, the menu's three choices typed, and the provisioning file's gateway.
TEST(DoInstall, EnrollmentPaths) {
  struct Case {
    std::string name;
    std::string code;
    std::string typed;
    std::optional<std::string> packageGateway;
    std::string wantEnroll;  // empty: no enrollment call
    std::string wantOutTail;
    bool wantAsk;
    std::string wantError;
  } cases[] = {
      {"code given, no menu", "KVRA-1234-5678", "", std::nullopt, "enroll gw.cli KVRA-1234-5678",
       "Enrolling with gw.cli ...\n", false, ""},
      {"menu: standard", "", "1\nabcd-efgh\n", std::nullopt, "enroll gw.cli ABCD-EFGH",
       "Enter the enrollment code (XXXX-XXXX): Enrolling with gw.cli ...\n", false, ""},
      {"menu: empty answer is standard", "", "\nshort\nkvra-abcd-efgh\n", std::nullopt, "enroll gw.cli KVRA-ABCD-EFGH",
       "Enter the enrollment code (XXXX-XXXX):   That doesn't look like a code (expected XXXX-XXXX). Try again.\n"
       "Enter the enrollment code (XXXX-XXXX): Enrolling with gw.cli ...\n",
       false, ""},
      {"menu: ask permission", "", "a\nABCD-EFGH\n", std::nullopt, "enroll gw.cli ABCD-EFGH",
       "Enter the enrollment code (XXXX-XXXX): Enrolling with gw.cli ...\n"
       "Quelmar Tech will need somebody at this computer to click OK before connecting.\n",
       true, ""},
      {"menu: technician", "", "tech\n", std::nullopt, "", "Technician Mode - gw.cli\n\n  Password : ", false,
       "setup needs a console to type in (no input available)"},
      {"provisioning gateway of the build wins", "KVRA-1234-5678", "", "gw.default.example",
       "enroll gw.default.example KVRA-1234-5678", "Enrolling with gw.default.example ...\n", false, ""},
      {"no console: the code prompt fails", "", "", std::nullopt, "", "Enter the enrollment code (XXXX-XXXX): ", false,
       "setup needs a console to type in (no input available)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.typed);
    rig.console.present = false;
    if (c.packageGateway) rig.package = ProvisioningPackage{.Gateway = *c.packageGateway, .Mode = "tech", .Label = ""};
    auto r = doInstall(rig.env, "gw.cli", c.code, false);
    const bool enrolled = std::find(rig.events.begin(), rig.events.end(), c.wantEnroll) != rig.events.end();
    EXPECT_EQ(enrolled, !c.wantEnroll.empty());
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      const std::string out = rig.out.substr(0, rig.out.size() - doneLines(rig).size());
      EXPECT_TRUE(out.ends_with(c.wantOutTail)) << out;
      auto text = fs::readFile(rig.cfg()).value_or("");
      EXPECT_EQ(text.find(R"("askPermission": true)") != std::string::npos, c.wantAsk) << text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      EXPECT_TRUE(rig.out.ends_with(c.wantOutTail)) << rig.out;
      EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "connect"), 0) << "the service is not touched";
    }
  }
}

TEST(DoInstall, MoveDeletesTheOldEnrollmentAndAFailedNewOneLeavesTheServiceAlone) {
  Rig rig;
  rig.installed();
  rig.serviceRunning();
  // The gateway refuses the code after the old configuration has already been deleted.
  rig.enrollError = Error("gateway answered 404: unknown code");
  auto r = doInstall(rig.env, "gw.new", "KVRA-0000-0000", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enrollment failed: gateway answered 404: unknown code");
  EXPECT_FALSE(fs::exists(rig.cfg()));
  // Between taking and releasing the lock there is only the enrollment: no connect, no stop and no
  // copy.
  EXPECT_EQ(rig.events, (Events{"setup lock", "enroll gw.new KVRA-0000-0000", "setup lock released"}));
  EXPECT_EQ(rig.services.services.at(svc()).state, ServiceState::running);
  EXPECT_EQ(rig.out, "Enrolling with gw.new ...\n");
}

TEST(DoInstall, MoveWithASuccessfulEnrollmentWritesTheNewConfiguration) {
  Rig rig;
  rig.installed();
  ASSERT_TRUE(doInstall(rig.env, "gw.new", "KVRA-0000-0000", true));
  EXPECT_NE(fs::readFile(rig.cfg()).value_or("").find("gw.new"), std::string::npos);
  // The upgrade banner must not appear although a configuration existed, because re-enrolling is
  // decided before the file is looked at.
  EXPECT_EQ(rig.out.find("upgrading"), std::string::npos);
}

// Each block has its own rig, so one failure's files and events cannot affect the next.
TEST(DoInstall, FailuresThatEndItAndNotesThatDoNot) {
  {
    SCOPED_TRACE("the folder cannot be made");
    Rig rig;
    // A plain file where the installation folder belongs makes creating the folder fail.
    ASSERT_TRUE(fs::writeFile(rig.dir(), "a file in the way"));
    auto r = doInstall(rig.env, "", "KVRA-0000-0000", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("create " + rig.dir() + ": ")) << r.error().message();
    // The folder is made before the enrollment, so the code has not been used up when this fails.
    EXPECT_EQ(rig.events, (Events{"setup lock", "setup lock released"}));
  }
  {
    SCOPED_TRACE("another setup runs");
    Rig rig;
    rig.processes.lockError = Error("another setup of Quelmar Veraduz Azirer is running on this computer");
    auto r = doInstall(rig.env, "", "KVRA-0000-0000", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another setup of Quelmar Veraduz Azirer is running on this computer");
    // The lock is claimed before anything is written, so the second setup leaves no folder behind.
    EXPECT_FALSE(fs::exists(rig.dir()));
  }
  {
    SCOPED_TRACE("the executable cannot be found");
    Rig rig;
    // Names a file that does not exist. A failed exePath and a failed replaceExe both carry the
    // prefix "copy exe", which is all the check relies on.
    rig.exe = fs::join(rig.download(), "gone.exe");
    auto r = doInstall(rig.env, "", "KVRA-0000-0000", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("copy exe: ")) << r.error().message();
    EXPECT_FALSE(fs::exists(rig.target()));
  }
  {
    SCOPED_TRACE("the service manager refuses");
    Rig rig;
    // stopExistingService meets the same error first and ignores it; installService is the one
    // that reports it.
    rig.services.connectError = Error::system("Access is denied.", 5);
    auto r = doInstall(rig.env, "", "KVRA-0000-0000", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "install service: Access is denied.");
  }
  {
    SCOPED_TRACE("the service does not start");
    Rig rig;
    // Here the service has been created, and only the start after it fails.
    rig.services.startError = Error::system("The service did not respond.", 1053);
    auto r = doInstall(rig.env, "", "KVRA-0000-0000", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "install service: The service did not respond.");
  }
  {
    SCOPED_TRACE("entry and shortcuts fail: notes only");
    Rig rig;
    // Both late steps fail together, yet the result is a success and the closing text still
    // follows the two notes, in the order of the steps.
    rig.entry.writeError = Error::system("Access is denied.", 5);
    rig.shortcuts.error = Error("the shell said no");
    ASSERT_TRUE(doInstall(rig.env, "", "KVRA-0000-0000", false));
    EXPECT_EQ(rig.out, "Enrolling with gw.default.example ...\n"
                       "Note: could not add Quelmar Veraduz Azirer to Programs and Features: Access is denied.\n"
                       "Note: the Start menu shortcuts could not be created; everything else is installed.\n" +
                           doneLines(rig));
  }
}

TEST(DoInstall, AnInstallFolderWithoutParentGoesUnderProgramFiles) {
  Rig rig;
  // A bare folder name without a path, which installRootOf has to place under the fallback parent.
  rig.machine.folders.installDir = "Quelmar Veraduz Azirer";
  rig.env.fallbackParent = fs::join(rig.tmp.path(), "PF");
  EXPECT_EQ(installRootOf(rig.env), fs::join(fs::join(rig.tmp.path(), "PF"), "Quelmar Veraduz Azirer"));
  ASSERT_TRUE(doInstall(rig.env, "", "KVRA-0000-0000", false));
  EXPECT_TRUE(fs::exists(fs::join(installRootOf(rig.env), "quelmar-veraduz-azirer.exe")));
}

TEST(UninstallValues, InTheirOrderWithTheSizeOnlyWhenKnown) {
  const std::string exe = R"(C:\Program Files\Quelmar Veraduz Azirer\quelmar-veraduz-azirer.exe)";
  const std::string dir = fs::dirName(exe);
  std::vector<RegValue> want{
      {"DisplayName", std::string("Quelmar Veraduz Azirer")},
      {"DisplayVersion", std::string("0.3.21")},
      {"Publisher", std::string("Quelmar")},
      {"DisplayIcon", exe + ",0"},
      {"InstallLocation", dir},
      {"UninstallString", "\"" + exe + "\" --uninstall"},
      {"QuietUninstallString", "\"" + exe + "\" --uninstall --quiet"},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
  };
  // Comparing whole vectors checks the order as well as the values, and that no size entry appears
  // when the size is unknown.
  EXPECT_EQ(uninstallValues(exe, "0.3.21", std::nullopt), want);
  want.push_back({"EstimatedSize", std::uint32_t{12}});
  // 12 * 1024 + 1023 is 13311 bytes, one short of 13 KiB, so a result of 12 proves that the
  // division rounds down.
  EXPECT_EQ(uninstallValues(exe, "0.3.21", std::int64_t(12 * 1024 + 1023)), want);
}

TEST(StartMenuShortcuts, TargetArgumentsFolderIconDescriptionAndMinimised) {
  // Nothing here has to exist on disk, since the function only joins paths.
  const std::string exe = fs::join(fs::join("base", "Quelmar Veraduz Azirer"), "quelmar-veraduz-azirer.exe");
  const std::string folder = fs::dirName(exe), icon = fs::join(folder, "quelmar-connect.ico");
  const auto s = startMenuShortcuts("menu", exe);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (Shortcut{fs::join("menu", "Quelmar Veraduz Azirer.lnk"), exe, "--start", folder, icon, 0,
                            "Turn Quelmar Veraduz Azirer back on after Exit", 7}));
  EXPECT_EQ(s[1], (Shortcut{fs::join("menu", "Uninstall Quelmar Veraduz Azirer.lnk"), exe, "--uninstall", folder, icon,
                            0, "Remove Quelmar Veraduz Azirer from this computer", 7}));
}

TEST(RunSetup, NotElevatedItOnlyAsksForElevation) {
  for (bool move : {false, true}) {
    Rig rig;
    rig.elevation.elevated = false;
    EXPECT_EQ(runSetup(rig.env, move), 0);
    // The relaunch is the only event, so this process takes no lock and installs nothing, and
    // --move is passed on only when it was asked for.
    EXPECT_EQ(rig.events, (Events{move ? "relaunch elevated --setup --move" : "relaunch elevated --setup"}));
    EXPECT_EQ(rig.out, "");
  }
}

// SETUP-HERE.ps1 runs only with the running executable's own signer, and then under AllSigned; any other
// script is left alone with one line and the installation goes on as if it were not there.
TEST(RunSetup, ASetupScriptTakesOverOnlyWithTheSignerOfThisProgram) {
  const Signer publisher{"certificate of the publisher"}, other{"certificate of somebody else"};
  struct Case {
    std::string name;
    std::optional<Signer> exeSigner, scriptSigner;
    bool handedOver;
  } cases[] = {
      {"both signed by the publisher", publisher, publisher, true},
      {"an unsigned script", publisher, std::nullopt, false},
      {"a script of another signer", publisher, other, false},
      {"an unsigned program trusts no script", std::nullopt, publisher, false},
      {"neither signed", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig("1\nKVRA-ABCD-EFGH\n");
    rig.console.present = false;
    const std::string script = fs::join(rig.download(), "SETUP-HERE.ps1");
    ASSERT_TRUE(fs::writeFile(script, "Write-Host hi"));
    if (c.exeSigner) rig.files.signers[rig.exe] = *c.exeSigner;
    if (c.scriptSigner) rig.files.signers[script] = *c.scriptSigner;
    EXPECT_EQ(runSetup(rig.env, true), 0);
    const std::string ran = "run here " + rig.folders().powershell +
                            " [-NoProfile] [-ExecutionPolicy] [AllSigned] [-NoExit] [-File] [" + script + "]";
    if (c.handedOver) {
      EXPECT_EQ(rig.events, (Events{ran}));
      EXPECT_FALSE(fs::exists(rig.dir()));
      EXPECT_EQ(rig.out, "");
    } else {
      EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), ran), 0);
      EXPECT_TRUE(rig.out.starts_with("SETUP-HERE.ps1 was not started: it is not signed by the publisher of this "
                                      "program.\nChoose") ||
                  rig.out.starts_with("SETUP-HERE.ps1 was not started: it is not signed by the publisher of this "
                                      "program.\n== Quelmar Connect"))
          << rig.out;
      EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the new program") << "installed all the same";
      EXPECT_EQ(fs::readFile(script).value_or(""), "Write-Host hi") << "the script is left alone";
    }
  }
}

TEST(RunSetup, SuccessCountsDownOnOneLine) {
  // "1" picks the standard choice in the menu and the second line is the enrollment code.
  Rig rig("1\nKVRA-ABCD-EFGH\n");
  rig.console.present = false;
  EXPECT_EQ(runSetup(rig.env, false), 0);
  std::string countdown = "\n";
  for (int i = 10; i >= 1; --i) countdown += fmt::format("\rThis window closes in {:2} seconds... ", i);
  countdown += "\n";
  EXPECT_TRUE(rig.out.ends_with(doneLines(rig) + countdown)) << rig.out;
  // The 9 is padded with a space, so this line is as long as the one for 10 and overwrites it
  // completely.
  EXPECT_NE(rig.out.find("\rThis window closes in  9 seconds... \rThis"), std::string::npos);
  // All ten belong to the countdown. The 1 s pauses around a service's deletion do not occur, as
  // this rig starts without a service.
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "sleep 1s"), 10);
  EXPECT_EQ(rig.events.back(), "sleep 1s");
  EXPECT_EQ(rig.err, "");
}

TEST(RunSetup, FailureIsShownAndWaitsForEnterOnAReaderOfItsOwn) {
  Rig rig("1\nKVRA-ABCD-EFGH\n");
  rig.console.present = false;
  // Fails after the enrollment, so the menu and the code have already been read from the input.
  rig.services.connectError = Error::system("Access is denied.", 5);
  EXPECT_EQ(runSetup(rig.env, false), 0);
  EXPECT_EQ(rig.err, "\nInstall failed: install service: Access is denied.\n");
  EXPECT_TRUE(rig.out.ends_with("\nPress Enter to close...")) << rig.out;
  // The last two events show that the pause asks for a new reader and then waits for a line, after
  // everything else has finished.
  EXPECT_EQ(Events(rig.events.end() - 2, rig.events.end()), (Events{"fresh reader", "read input"}));
}

TEST(RunSetup, MoveReenrolls) {
  // The menu and the code are needed although the computer is already set up, because move enrolls
  // again.
  Rig rig("1\nKVRA-ABCD-EFGH\n");
  rig.console.present = false;
  rig.installed();
  EXPECT_EQ(runSetup(rig.env, true), 0);
  // The gateway is the environment's default, since runSetup has no gateway argument of its own.
  EXPECT_NE(std::find(rig.events.begin(), rig.events.end(), "enroll gw.default.example KVRA-ABCD-EFGH"), rig.events.end());
  EXPECT_EQ(rig.out.find("upgrading"), std::string::npos);
}

// A provisioning file's gateway that neither the build nor the command line named is shown and must be
// confirmed before anything is sent; without a console it is refused.
TEST(DoInstall, AProvisioningGatewayOfItsOwnIsUsedOnlyOnceConfirmed) {
  const std::string question =
      "The file provisioning.json beside this program points this computer at the gateway gw.package instead of "
      "gw.cli.\nThe enrollment code or the technician's password will be sent to that gateway.\n"
      "Continue? [y/N]: ";
  struct Case {
    std::string name;
    std::string package, code, typed;
    bool asked;
    std::string wantEnroll;  // empty: no enrollment call
    std::string wantError;
  } cases[] = {
      {"the build's own gateway", "gw.default.example", "KVRA-1234-5678", "", false,
       "enroll gw.default.example KVRA-1234-5678", ""},
      {"the gateway given, in other letters", "GW.CLI", "KVRA-1234-5678", "", false, "enroll GW.CLI KVRA-1234-5678", ""},
      {"confirmed", "gw.package", "KVRA-1234-5678", "y\n", true, "enroll gw.package KVRA-1234-5678", ""},
      {"confirmed, then the menu and the code", "gw.package", "", "Yes\n1\nabcd-efgh\n", true,
       "enroll gw.package ABCD-EFGH", ""},
      {"Enter: the default is no", "gw.package", "KVRA-1234-5678", "\n", true, "",
       "the gateway gw.package of provisioning.json was not confirmed"},
      {"no", "gw.package", "", "n\n1\nabcd-efgh\n", true, "",
       "the gateway gw.package of provisioning.json was not confirmed"},
      {"no console", "gw.package", "KVRA-1234-5678", "", true, "",
       "confirm the gateway gw.package of provisioning.json: setup needs a console to type in (no input available)"},
      {"a name that would write over the question", "gw.package\rThe file", "KVRA-1234-5678", "y\n", false, "",
       "the gateway of provisioning.json holds control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.typed);
    rig.console.present = false;
    rig.package = ProvisioningPackage{.Gateway = c.package, .Mode = "tech", .Label = ""};
    auto r = doInstall(rig.env, "gw.cli", c.code, false);
    EXPECT_EQ(rig.out.starts_with(question), c.asked) << rig.out;
    if (!c.asked) {
      EXPECT_EQ(rig.out.find("provisioning.json"), std::string::npos) << rig.out;
    }
    const bool enrolled = std::find(rig.events.begin(), rig.events.end(), c.wantEnroll) != rig.events.end();
    EXPECT_EQ(enrolled, !c.wantEnroll.empty());
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      EXPECT_EQ(rig.out, c.asked ? question : "");
      const Events untouched = c.asked ? Events{"setup lock", "read input", "setup lock released"}
                                       : Events{"setup lock", "setup lock released"};
      EXPECT_EQ(rig.events, untouched) << "nothing sent, nothing touched";
      EXPECT_FALSE(fs::exists(rig.cfg()));
    }
  }
}

TEST(DoInstall, TheCopyIsTheImageHeldFromTheStartNotWhatLiesThereLater) {
  Rig rig;
  // Somebody who owns the download folder swaps the file while setup talks to the gateway.
  const auto enroll = rig.env.enroll;
  rig.env.enroll = [&](const std::string& gw, const std::string& code, const std::string& cfg) {
    EXPECT_TRUE(fs::writeFile(rig.exe, "a swapped program"));
    return enroll(gw, code, cfg);
  };
  ASSERT_TRUE(doInstall(rig.env, "gw", "KVRA-ABCD-EFGH", false));
  EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the new program");
}

// The old installation is touched only once the new executable is whole beside it; a failure after the
// old service went brings the service back with the executable that is there.
TEST(DoInstall, AnUpgradeThatFailsHalfWayLeavesTheServiceRunning) {
  const std::string staleStaged = "quelmar-veraduz-azirer.exe.new-20250101-000000";
  {
    SCOPED_TRACE("the new executable cannot be read: the service is left alone");
    Rig rig;
    rig.installed();
    rig.serviceRunning();
    rig.files.readError = Error("read failed");
    auto r = doInstall(rig.env, "", "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "copy exe: read failed");
    EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "stop " + svc()), 0);
    EXPECT_EQ(rig.services.services.at(svc()).state, ServiceState::running);
    EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the old program");
  }
  {
    SCOPED_TRACE("the new executable cannot be put in place: the old one serves again");
    Rig rig;
    rig.installed();
    rig.serviceRunning(0);
    ASSERT_TRUE(fs::writeFile(fs::join(rig.dir(), staleStaged), "half way"));
    rig.env.exeFiles.place = [](const std::string&, const std::string&) -> Result<void> { return fail("in use"); };
    rig.env.exeFiles.rename = [](const std::string&, const std::string&) -> Result<void> { return fail("in use"); };
    auto r = doInstall(rig.env, "", "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "copy exe: in use");
    const std::string cmd = serviceCommandLine(rig.target(), rig.cfg());
    EXPECT_EQ(rig.events, (Events{"setup lock", "read " + rig.exe, "connect", "open " + svc(), "stop " + svc(),
                                  "query " + svc() + " 1", "delete " + svc(), "sleep 1s", "close " + svc(),
                                  "close manager", "connect", "open " + svc() + " fails", "create " + svc() + " " + cmd,
                                  "start " + svc(), "close " + svc(), "close manager", "setup lock released"}));
    EXPECT_EQ(rig.services.services.at(svc()).state, ServiceState::running);
    EXPECT_TRUE(rig.out.ends_with("The service runs again with the program that was installed before.\n")) << rig.out;
    EXPECT_EQ(fs::readFile(rig.target()).value_or(""), "the old program");
    auto entries = nativeTreeOps().list(rig.dir());
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) EXPECT_EQ(e.name.find(".new-"), std::string::npos) << e.name << " left behind";
  }
  {
    SCOPED_TRACE("no service before: nothing to bring back");
    Rig rig;
    rig.env.exeFiles.place = [](const std::string&, const std::string&) -> Result<void> { return fail("in use"); };
    auto r = doInstall(rig.env, "", "KVRA-ABCD-EFGH", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::count_if(rig.events.begin(), rig.events.end(), [](const auto& e) { return e.starts_with("create "); }),
              0);
  }
}

TEST(DoInstall, AnUpgradeGivesTheOldConfigurationTheProtectedAclAndKeepsItsBytes) {
  const std::string config = "{\"gateway\":\"gw.old.example\",\"practiceId\":\"P-1\",\"token\":\"t\"}  \n";
  Rig rig;
  rig.installed(config);
#ifndef _WIN32
  ASSERT_EQ(::chmod(rig.cfg().c_str(), 0644), 0);  // as an older build left it: readable by everybody
#endif
  ASSERT_TRUE(doInstall(rig.env, "", "", false));
  EXPECT_EQ(fs::readFile(rig.cfg()).value_or(""), config);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(rig.cfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  auto entries = nativeTreeOps().list(rig.dir());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with("config.json.")) << e.name << " left behind";
}

}  // namespace
}  // namespace qva::setup
