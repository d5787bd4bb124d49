#!/usr/bin/env python3
"""Setup of the Windows program under Wine, seen from outside: installation with an enrollment code,
upgrade in place (config.json given its protected ACL again), a locked executable moved aside and swept,
the ask-permission switch, the setup menu (Technician Mode with and without a second factor, Ask Permission
Installation), and uninstallation (declined, from the installed executable, from another copy after a
double-click installation beside a planted unsigned SETUP-HERE.ps1 and a provisioning.json naming another
gateway, refused and then confirmed), all in
one throwaway prefix of its own started inside the loopback-only namespace
(Wine starts a prefix's auto-start services whenever the prefix starts, so no other test may share it).

What is checked comes from outside the program: the files of the installation folder and the Start menu,
`reg query` of the service's and the uninstall entry's keys (Wine's `sc qc` prints nothing), `sc query`,
the development gateway's records (enrollments, technicians' sign-ins, heartbeats, consent states), the
shortcuts read back through the shell, message boxes answered as a person would, and a browser viewer.
Wine enforces no file permissions and keeps no file's own ACL: of config.json's protected ACL it shows
only that others lost access (the mode bits it maps the ACL to).

The flows share the prefix and run in order; each depends on the installation that the one before left.
A flow whose program side says "not available in this build yet" is skipped with that reason, and so are
the flows after it that need it.

Run inside the loopback-only namespace (the wineserver owns the sockets):
  tools/netns-run setup_wine_test.py --exe quelmar-veraduz-azirer.exe --wine tools/wine-run \
      --trust-ca qva-trust-ca.exe --desk-tool qva-desk-tool.exe --setup-tool qva-setup-tool.exe \
      --icon quelmar-veraduz-azirer.ico [--node NODE]
"""
import argparse
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support as e2e
import gateway_e2e_test as gwtest
from e2e_support import WAIT, wait_for

OPTS = None
HERE = os.path.dirname(os.path.abspath(__file__))
WINESERVER = "/usr/lib/wine/wineserver"
NAME = "QuelmarVeraduzAzirerService"
EXE = "quelmar-veraduz-azirer.exe"
WIN_DIR = r"C:\Program Files\Quelmar Veraduz Azirer"
WIN_EXE = WIN_DIR + "\\" + EXE
WIN_CFG = WIN_DIR + r"\config.json"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + NAME
UNINSTALL_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\QuelmarVeraduzAzirer"
START_MENU = ("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Quelmar Veraduz Azirer")
NOT_YET = "not available in this build yet"
RUNNING = re.compile(r'^service: running for practice "([^"]*)" via (\S+)$')
OLD_EXE = re.compile(r"^quelmar-veraduz-azirer\.exe\.old-\d{8}-\d{6}$")
ICON_SIZE = 372526  # the embedded seven-image icon
DONE_LINES = ("\nDone. The service is running and starts at boot.\n"
              "Exited from the tray? Start menu > Quelmar Veraduz Azirer turns it back on.\n"
              "Logs: " + WIN_DIR + "\\logs\\host.log\n"
              "To remove it: Settings > Apps > Quelmar Veraduz Azirer > Uninstall.\n")
REMOVED = ("\nQuelmar Veraduz Azirer has been removed.\n"
           "The computer is still listed in the admin console until you delete it there.\n")
CONSENT_PROMPT = ("Quelmar Tech %s is asking to connect to this computer.\n\n"
                  "Click OK to let them see and use it, or Cancel to refuse.\n\n"
                  "If nobody answers within 60 seconds, the request is refused.")


def reg_values(text):
    """The values `reg query KEY` prints: {name: (type, data)}."""
    out = {}
    for line in text.replace("\r\n", "\n").split("\n"):
        if line.startswith("    "):
            parts = line[4:].split("    ", 2)
            if len(parts) >= 2:
                out[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return out


class SetupWineTest(unittest.TestCase):
    """One prefix, one gateway and one display for every flow, in the order of the method names."""

    @classmethod
    def setUpClass(cls):
        cls.began = time.monotonic()
        cls.root = tempfile.mkdtemp(prefix="qva setup wine ")
        cls.prefix = os.path.join(cls.root, "prefix")
        cls.xvfb, cls.display = e2e.own_display()
        cls.gw = gwtest.Gateway(cls.root)
        # The downloaded package: the executable alone in a folder with a blank in its name.
        cls.download_dir = os.path.join(cls.root, "Downloaded package")
        os.makedirs(cls.download_dir)
        cls.download = os.path.join(cls.download_dir, EXE)
        shutil.copy2(OPTS.exe, cls.download)
        with open(OPTS.exe, "rb") as f:
            cls.build_bytes = f.read()
        cls.missing = {}  # flow -> why the program side cannot run it
        cls.times = []
        status, _, err = cls.wine(OPTS.trust_ca, "add", cls.native(cls.gw.ca), timeout=300)
        if status != 0:
            cls.tearDownClass()
            raise AssertionError("trust-ca: " + err)
        cls.drive_c = os.path.join(os.path.realpath(cls.prefix), "drive_c")
        cls.install_dir = os.path.join(cls.drive_c, "Program Files", "Quelmar Veraduz Azirer")
        cls.start_menu = os.path.join(cls.drive_c, *START_MENU)
        _, out, _ = cls.wine(cls.download, "--version")
        cls.version = out.split()[-1] if out.split() else "?"
        cls.times.append(("prefix, gateway and CA trusted", time.monotonic() - cls.began))

    @classmethod
    def tearDownClass(cls):
        if os.path.isdir(cls.prefix):
            subprocess.run([WINESERVER, "-k"], env=dict(cls.env(), WINEPREFIX=os.path.realpath(cls.prefix)),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)
        cls.gw.stop()
        cls.xvfb.terminate()
        cls.xvfb.wait()
        total = time.monotonic() - cls.began
        for what, took in cls.times:
            print("  %-60s %5.1fs" % (what, took), file=sys.stderr)
        print("setup under Wine: %.1fs in all" % total, file=sys.stderr)
        shutil.rmtree(cls.root, ignore_errors=True)

    # --- running things in the prefix ---------------------------------------------------------------

    @classmethod
    def env(cls):
        env = dict(os.environ, WINEDEBUG="-all", DISPLAY=cls.display)
        for k in e2e.PROXY_VARIABLES:
            env.pop(k, None)
        env.pop("QUELMAR_CONNECT_CONFIG", None)
        return env

    @classmethod
    def wine(cls, *args, stdin=None, timeout=WAIT):
        """Runs to the end: (status, standard output, standard error). The output goes through files, not
        pipes: a program Wine starts in the background (its service manager starting our service, say)
        inherits them and would hold a pipe open long after the program ended."""
        with tempfile.TemporaryFile(dir=cls.root) as out, tempfile.TemporaryFile(dir=cls.root) as err:
            p = subprocess.run([OPTS.wine, "--prefix", cls.prefix] + list(args), env=cls.env(), stdout=out,
                               stderr=err, timeout=timeout, input=stdin.encode() if stdin is not None else None,
                               stdin=subprocess.DEVNULL if stdin is None else None)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    @staticmethod
    def native(path):
        return "Z:" + path.replace("/", "\\")

    def program(self, flow, exe, *args, stdin=None, timeout=WAIT):
        """Runs a copy of the program; skips the flow when that mode is not in this build yet."""
        began = time.monotonic()
        status, out, err = self.wine(exe, *args, stdin=stdin, timeout=timeout)
        shown = " ".join(a for a in args if not a.startswith("KVRA")) or "(no arguments)"
        self.times.append(("%s: %s" % (flow, shown), time.monotonic() - began))
        if NOT_YET in err:
            self.missing[flow] = err.strip().splitlines()[-1]
            self.skipTest("program side missing: " + self.missing[flow])
        return status, out, err

    def need(self, *flows):
        for flow in flows:
            if flow in self.missing:
                self.skipTest("needs %s, whose program side is missing: %s" % (flow, self.missing[flow]))

    def reg(self, key):
        status, out, _ = self.wine("reg", "query", key)
        return reg_values(out) if status == 0 else None

    def service_state(self):
        status, out, _ = self.wine("sc", "query", NAME)
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if status == 0 and m else None

    def service_lines(self):
        try:
            with open(os.path.join(self.install_dir, "logs", "service.log"), encoding="utf-8") as f:
                return e2e.messages(f.read(), wine=True)
        except FileNotFoundError:
            return []

    def host_log_text(self):
        try:
            with open(os.path.join(self.install_dir, "logs", "host.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def restart_list(self):
        """What Windows is to rename or delete at the next restart (MoveFileEx's list), as reg prints it."""
        _, out, _ = self.wine("reg", "query", r"HKLM\System\CurrentControlSet\Control\Session Manager", "/v",
                              "PendingFileRenameOperations")
        return out

    def runs(self):
        """The service's "running for practice" lines so far."""
        return [m.groups() for m in map(RUNNING.match, self.service_lines()) if m]

    def config_bytes(self):
        with open(os.path.join(self.install_dir, "config.json"), "rb") as f:
            return f.read()

    def config(self):
        return json.loads(self.config_bytes())

    def shortcuts(self, *paths):
        status, out, err = self.wine(OPTS.setup_tool, "shortcut", *map(self.native, paths))
        self.assertEqual(status, 0, err)
        return [json.loads(line) for line in out.splitlines()]

    def heartbeats_of(self, computer):
        return [b for b in self.gw.admin("GET", "heartbeats?since=0") if b.get("computerId") == computer]

    def viewer(self, practice, kind):
        return subprocess.Popen([OPTS.node, os.path.join(HERE, "service-viewer.mjs"), self.gw.info_file,
                                 practice, kind, "60000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)

    def viewer_result(self, proc):
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err.decode("utf-8", "replace"))
        return json.loads(out.decode("utf-8").strip().splitlines()[-1])

    # --- what every installation leaves --------------------------------------------------------------

    def check_installed(self, practice, exe_bytes):
        """The folder, the service's registration, the uninstall entry and the shortcuts, and the service
        running for that practice."""
        d = self.install_dir
        with open(os.path.join(d, EXE), "rb") as f:
            self.assertTrue(f.read() == exe_bytes, "the installed executable is not the one run")
        with open(os.path.join(d, "quelmar-connect.ico"), "rb") as f:
            icon = f.read()
        with open(OPTS.icon, "rb") as f:
            self.assertEqual((len(icon), icon == f.read()), (ICON_SIZE, True), "quelmar-connect.ico")
        self.assertTrue(os.path.isdir(os.path.join(d, "logs")))
        cfg = self.config()
        self.assertEqual(cfg["practiceId"], practice)
        self.assertEqual(cfg["gateway"], self.gw.address)
        # The protected ACL as far as Wine shows it: Wine 8 keeps no descriptor but maps the DACL to mode
        # bits, so "others may not read" is visible (and the icon, written with the folder's defaults,
        # shows the difference); the protection flag and the Administrators entry are not.
        mode = stat.S_IMODE(os.stat(os.path.join(d, "config.json")).st_mode)
        self.assertEqual(mode & 0o007, 0, "config.json readable by others: mode %o" % mode)
        self.assertNotEqual(stat.S_IMODE(os.stat(os.path.join(d, "quelmar-connect.ico")).st_mode) & 0o004, 0)

        service = self.reg(SERVICE_KEY)
        self.assertIsNotNone(service, "the service is not registered")
        self.assertEqual(service.get("ImagePath"),
                         ("REG_SZ", '"%s" --service --config "%s"' % (WIN_EXE, WIN_CFG)))
        self.assertEqual({k: service.get(k) for k in ("Start", "ErrorControl", "Type", "ObjectName", "DisplayName",
                                                      "Description")},
                         {"Start": ("REG_DWORD", "0x2"), "ErrorControl": ("REG_DWORD", "0x0"),
                          "Type": ("REG_DWORD", "0x10"), "ObjectName": ("REG_SZ", "LocalSystem"),
                          "DisplayName": ("REG_SZ", "Quelmar Veraduz Azirer"),
                          "Description": ("REG_SZ", "Quelmar Connect office host (secure remote access).")})
        self.assertNotEqual(service.get("DelayedAutostart", ("", "0x0"))[1], "0x1")

        entry = self.reg(UNINSTALL_KEY)
        self.assertIsNotNone(entry, "no uninstall entry")
        self.assertEqual(entry, {
            "DisplayName": ("REG_SZ", "Quelmar Veraduz Azirer"),
            "DisplayVersion": ("REG_SZ", self.version),
            "Publisher": ("REG_SZ", "Quelmar"),
            "DisplayIcon": ("REG_SZ", WIN_EXE + ",0"),
            "InstallLocation": ("REG_SZ", WIN_DIR),
            "UninstallString": ("REG_SZ", '"%s" --uninstall' % WIN_EXE),
            "QuietUninstallString": ("REG_SZ", '"%s" --uninstall --quiet' % WIN_EXE),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
            "EstimatedSize": ("REG_DWORD", hex(len(exe_bytes) // 1024)),
        })

        icon_path = WIN_DIR + r"\quelmar-connect.ico"
        expected = (("Quelmar Veraduz Azirer.lnk", "--start", "Turn Quelmar Veraduz Azirer back on after Exit"),
                    ("Uninstall Quelmar Veraduz Azirer.lnk", "--uninstall",
                     "Remove Quelmar Veraduz Azirer from this computer"))
        paths = [os.path.join(self.start_menu, name) for name, _, _ in expected]
        for path in paths:
            self.assertTrue(os.path.isfile(path), path)
        links = self.shortcuts(*paths)
        self.assertEqual(len(links), len(paths), links)
        for (name, args, description), path, link in zip(expected, paths, links):
            # Wine's IShellLinkW::Load leaves the show command at its default: it is read from the file's
            # header (a 4-byte number at offset 0x3C of the shell-link format).
            with open(path, "rb") as f:
                header = f.read(0x4C)
            link["showCmd"] = struct.unpack_from("<I", header, 0x3C)[0]
            self.assertEqual(link, {"target": WIN_EXE, "arguments": args, "workingDir": WIN_DIR, "icon": icon_path,
                                    "iconIndex": 0, "description": description, "showCmd": 7}, name)

        running = wait_for(lambda: self.service_state() == "RUNNING")
        self.assertTrue(running, "the service is not running")

    def check_removed(self):
        self.assertIsNone(self.reg(UNINSTALL_KEY), "the uninstall entry is still there")
        self.assertFalse(os.path.exists(self.start_menu), "the Start-menu folder is still there")
        # A service marked for deletion goes once the last handle to it closes.
        self.assertTrue(wait_for(lambda: self.reg(SERVICE_KEY) is None and self.service_state() is None, 15),
                        "the service is still registered")

    # --- the flows -----------------------------------------------------------------------------------

    def test_1_install_with_a_code_from_the_download_folder(self):
        entry = self.gw.info["enrollCodes"][0]
        practice = entry["practiceId"]
        status, out, err = self.program("install", self.download, "--install", "--gateway", self.gw.address,
                                        "--code", entry["code"], timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertIn("Enrolling with %s ...\n" % self.gw.address, out)
        self.assertTrue(out.endswith(DONE_LINES), out)
        enrolled = self.gw.events("enrolled")
        self.assertEqual(len(enrolled), 1, enrolled)
        self.check_installed(practice, self.build_bytes)
        # The ACL as the system reports it under Wine (made from the mode bits): nobody but the owner.
        status, acl, err = self.wine(OPTS.setup_tool, "acl", WIN_CFG)
        self.assertEqual(status, 0, err)
        self.assertNotRegex(acl, r";;;(WD|AU|BU|IU)\)", "config.json: " + acl)

        # The service it started runs for that practice, heartbeats reach the gateway for the enrolled
        # computer, and the agent it launched serves a browser viewer.
        self.assertTrue(wait_for(lambda: self.runs()), self.service_lines())
        self.assertEqual(self.runs()[0], (practice, self.gw.address))
        computer = enrolled[0]["computerId"]
        beats = wait_for(lambda: self.heartbeats_of(computer))
        self.assertTrue(beats, "no heartbeat from the installed service")
        self.assertIs(json.loads(beats[0]["raw"])["desktopSession"], True)
        self.assertTrue(wait_for(lambda: self.gw.events("host-connected")), "the launched agent did not connect")
        began = time.monotonic()
        joined = self.viewer_result(self.viewer(practice, "user"))
        self.times.append(("install: browser viewer", time.monotonic() - began))
        self.assertEqual(joined, {"consent": None,
                                  "channels": [[c, "open"] for c in ("input", "control", "screen", "files")],
                                  "firstControl": "displays"})

    def test_2_upgrade_with_the_old_executable_locked_then_swept(self):
        self.need("install")
        practice = self.gw.info["enrollCodes"][0]["practiceId"]
        # As an older build left it: readable by every account (Wine shows the ACL as these mode bits).
        # The upgrade gives it the protected ACL again and leaves its bytes alone.
        os.chmod(os.path.join(self.install_dir, "config.json"), 0o644)
        before = self.config_bytes()
        runs = len(self.runs())
        banner = ("== Quelmar Connect - office host setup ==\n   version: %s\n\n"
                  "This computer is already set up - upgrading it in place.\n"
                  "  gateway:  %s\n  computer: %s\n\n") % (self.version, self.gw.address, practice)

        # A newer build (the same program with bytes after its end) while the installed executable runs:
        # the Start-menu `--start`, whose message box waits for somebody (Wine ignores its time-out).
        newer = os.path.join(self.root, "newer build")
        os.makedirs(newer)
        newer_exe = os.path.join(newer, EXE)
        newer_bytes = self.build_bytes + b"\0qva setup e2e: a newer build\0"
        with open(newer_exe, "wb") as f:
            f.write(newer_bytes)
        start = subprocess.Popen([OPTS.wine, "--prefix", self.prefix, os.path.join(self.install_dir, EXE), "--start"],
                                 env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: start.poll() is None and start.kill())
        status, _, err = self.wine(OPTS.setup_tool, "wait-box", "Quelmar Veraduz Azirer", "30")
        self.assertEqual(status, 0, "the installed executable's --start box did not come up: " + err)

        status, out, err = self.program("upgrade", newer_exe, "--install", timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.startswith(banner), out)
        self.assertTrue(out.endswith(DONE_LINES), out)
        self.assertEqual(self.config_bytes(), before, "the upgrade changed config.json")
        mode = stat.S_IMODE(os.stat(os.path.join(self.install_dir, "config.json")).st_mode)
        self.assertEqual(mode & 0o007, 0, "the upgrade left config.json readable by others: mode %o" % mode)
        old = [n for n in os.listdir(self.install_dir) if OLD_EXE.match(n)]
        self.assertEqual(len(old), 1, os.listdir(self.install_dir))
        # Named by the local time of the move (Wine's local time is this machine's).
        moved = time.mktime(time.strptime(old[0][-15:], "%Y%m%d-%H%M%S"))
        self.assertLess(abs(time.time() - moved), 120, old[0])
        with open(os.path.join(self.install_dir, old[0]), "rb") as f:
            self.assertTrue(f.read() == self.build_bytes, "the moved-aside file is not the old executable")
        self.check_installed(practice, newer_bytes)
        self.assertTrue(wait_for(lambda: len(self.runs()) > runs), "the re-created service did not run")
        self.assertEqual(len(self.gw.events("enrolled")), 1, "the upgrade enrolled again")

        # The person closes the box; the next run (the older build again) sweeps the moved-aside file.
        shown = os.path.join(self.root, "start-box.txt")
        status, _, err = self.wine(OPTS.desk_tool, "answer", "Quelmar Veraduz Azirer", "ok", "30", self.native(shown))
        self.assertEqual(status, 0, err)
        self.assertEqual(start.wait(timeout=WAIT), 0)
        with open(shown, encoding="utf-8") as f:
            self.assertEqual(f.read(), "Quelmar Veraduz Azirer is already running.")
        status, out, err = self.program("upgrade", self.download, "--install", timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.startswith(banner), out)
        self.assertEqual([n for n in os.listdir(self.install_dir) if ".old-" in n], [])
        self.assertEqual(self.config_bytes(), before, "the upgrade changed config.json")
        self.check_installed(practice, self.build_bytes)

    def test_3_ask_permission_on_then_a_staff_viewer_is_asked(self):
        self.need("install")
        practice = self.gw.info["enrollCodes"][0]["practiceId"]
        # An approval given earlier (the state folder comes with the first marker the program writes).
        state = os.path.join(self.install_dir, "state")
        os.makedirs(state, exist_ok=True)
        grant = os.path.join(state, "consent-grant")
        with open(grant, "w", encoding="utf-8") as f:
            f.write('{"viewer":"tech-sam","until":"2999-01-01T00:00:00Z"}')
        runs = len(self.runs())
        stops = self.service_lines().count("service: stopping")
        connected = len(self.gw.events("host-connected"))

        # Run from the downloaded copy: it changes the installed configuration all the same.
        status, out, err = self.program("ask-permission", self.download, "--ask-permission", "On", stdin="\n",
                                        timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out, "Done. Quelmar Tech now needs somebody at this computer to click OK before "
                              "connecting.\n\nPress Enter to close...")
        self.assertIs(self.config().get("askPermission"), True)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.install_dir, "config.json")).st_mode) & 0o007, 0)
        self.assertFalse(os.path.exists(grant), "the earlier approval was kept")
        self.assertTrue(wait_for(lambda: len(self.runs()) > runs), "the service did not start again")
        self.assertGreater(self.service_lines().count("service: stopping"), stops)
        self.assertEqual(self.service_state(), "RUNNING")
        self.assertTrue(wait_for(lambda: len(self.gw.events("host-connected")) > connected),
                        "no agent of the restarted service connected")

        # A staff technician is now asked about: the box comes up with their name, OK lets them in.
        began = time.monotonic()
        viewer = self.viewer(practice, "staff")
        shown = os.path.join(self.root, "consent-box.txt")
        # Under Wine the box of the agent's question task lands on the service's hidden window station
        # (measured; on Windows the whole process is on winsta0\default), so the answering tool looks on
        # every desktop.
        status, where, err = self.wine(OPTS.setup_tool, "answer", "Quelmar Connect - Permission request", "ok", "60",
                                       self.native(shown), timeout=120)
        if status != 0:
            viewer.kill()
        self.assertEqual(status, 0, "no permission question came up: " + err + self.host_log_text()[-2000:])
        print("the permission question was on %s" % where.strip(), file=sys.stderr)
        with open(shown, encoding="utf-8") as f:
            self.assertEqual(f.read().replace("\r\n", "\n"), CONSENT_PROMPT % "Sam Tech")
        joined = self.viewer_result(viewer)
        self.times.append(("ask-permission: staff viewer asked and let in", time.monotonic() - began))
        self.assertEqual(joined["consent"], "asking")
        self.assertEqual(joined["channels"], [[c, "open"] for c in ("input", "control", "screen", "files")])
        self.assertEqual([e["state"] for e in self.gw.events("consent")], ["asking"])
        self.assertIn("host: permission GIVEN for Sam Tech", self.host_log_text())

        # An upgrade keeps the setting, and says so.
        before = self.config_bytes()
        status, out, err = self.program("upgrade", self.download, "--install", timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertIn("  computer: %s\n  asks permission before Quelmar Tech connects: yes (kept)\n\n" % practice, out)
        self.assertEqual(self.config_bytes(), before, "the upgrade changed config.json")

    def test_4_the_setup_menu_technician_mode_and_ask_permission_installation(self):
        self.need("install")
        practices = {p["officeNo"]: p for p in self.gw.info["practices"]}
        techs = {t["who"]: t for t in self.gw.info["technicians"]}
        sam, alex = techs["Sam Tech"], techs["Alex Tech"]
        self.assertFalse(sam.get("secondFactor"))
        self.assertTrue(alex.get("secondFactor"))
        code = self.gw.info["enrollCodes"][1]
        cases = [
            # what, answers piped in, technician (None: a code), office number, name and type registered
            ("technician without a second factor", "2\n%s\n1001\n\n\n\n" % sam["password"], sam, "1001", None,
             "workstation"),
            ("technician with a second factor",
             "2\n%s\n%s\n1002\nFront Desk PC\nS\ny\n" % (alex["password"], alex["secondFactor"]), alex, "1002",
             "Front Desk PC", "server"),
            # The code typed in lower case: the prompt sends it upper-cased.
            ("ask permission installation", "a\n%s\n" % code["code"].lower(), None, None, None, None),
        ]
        for what, answers, tech, office, name, kind in cases:
            with self.subTest(what):
                since = self.gw.events()[-1]["seq"]
                # --reenroll: the move to another practice, so the menu is asked again.
                status, out, err = self.program("setup menu", self.download, "--install", "--gateway",
                                                self.gw.address, "--reenroll", stdin=answers, timeout=120)
                self.assertEqual(status, 0, out + err)
                self.assertIn("Choose 1, 2 or 3 [1]: \n", out)
                self.assertTrue(out.endswith(DONE_LINES), out)
                new = [e for e in self.gw.events() if e["seq"] > since]
                if tech is None:
                    self.assertIn("Enter the enrollment code (XXXX-XXXX): Enrolling with %s ...\n" % self.gw.address,
                                  out)
                    self.assertIn("Quelmar Tech will need somebody at this computer to click OK before connecting.\n",
                                  out)
                    enrolled = [e for e in new if e["kind"] == "enrolled"]
                    self.assertEqual([e["practiceId"] for e in enrolled], [code["practiceId"]])
                    self.check_installed(code["practiceId"], self.build_bytes)
                    self.assertIs(self.config().get("askPermission"), True)
                    computer = enrolled[0]["computerId"]
                else:
                    practice = practices[office]
                    self.assertIn("Technician Mode - %s\n" % self.gw.address, out)
                    if tech.get("secondFactor"):
                        self.assertIn("  -> %s\n  Code (2FA) : " % tech["who"], out)
                    self.assertIn("  -> signed in as %s\n" % tech["who"], out)
                    self.assertIn("  -> %s" % practice["name"], out)
                    self.assertNotIn(tech["password"], out + err)
                    kinds = [e["kind"] for e in new if e["kind"].startswith(("tech-login", "provisioned"))]
                    self.assertEqual(kinds, (["tech-login-second-factor"] if tech.get("secondFactor") else [])
                                     + ["tech-login", "provisioned"])
                    provisioned = [e for e in new if e["kind"] == "provisioned"][0]
                    self.assertEqual((provisioned["practiceId"], provisioned["addedBy"]),
                                     (practice["id"], tech["who"]))
                    # An empty name answer registers the name the prompt offered.
                    offered = re.search(r"  Add computer name \[([^\]]*)\]: ", out)
                    self.assertTrue(offered, out)
                    self.assertEqual(provisioned["computerName"], name or offered.group(1))
                    computer = provisioned["computerId"]
                    registered = [c for c in self.gw.admin("GET", "state")["computers"] if c.get("id") == computer]
                    self.assertEqual([c.get("computerType") for c in registered], [kind])
                    self.check_installed(practice["id"], self.build_bytes)
                    self.assertNotIn("askPermission", self.config())
                self.assertTrue(wait_for(lambda: self.heartbeats_of(computer)), "no heartbeat for the new computer")
        for log in ("service.log", "host.log"):
            with open(os.path.join(self.install_dir, "logs", log), encoding="utf-8") as f:
                text = f.read()
            for tech in (sam, alex):
                self.assertNotIn(tech["password"], text, log)

    def test_5_uninstall(self):
        self.need("install")
        installed = os.path.join(self.install_dir, EXE)
        practice = self.gw.info["enrollCodes"][0]["practiceId"]

        # Answered "n": nothing is removed.
        status, out, err = self.program("uninstall", installed, "--uninstall", stdin="n\n\n")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out, "Quelmar Veraduz Azirer %s\n\n"
                              "This removes Quelmar Veraduz Azirer from this computer: the service, the\n"
                              "program and its settings. Nobody will be able to connect to it remotely.\n"
                              "Uninstall? (y/N): Nothing was removed.\n\nPress Enter to close..." % self.version)
        self.assertEqual(self.service_state(), "RUNNING")
        self.assertIsNotNone(self.reg(UNINSTALL_KEY))
        self.assertTrue(os.path.isfile(os.path.join(self.start_menu, "Quelmar Veraduz Azirer.lnk")))
        self.assertTrue(os.path.isfile(os.path.join(self.install_dir, "config.json")))

        # From the installed executable: everything but the executable is gone when it ends, and the
        # folder a few seconds later (the detached `cmd` waits about three seconds with ping). Shortcuts
        # of the program's name on the all-users desktop and in the all-users Start menu go too.
        planted = [os.path.join(self.drive_c, "users", "Public", "Desktop", "Quelmar Veraduz Azirer.lnk"),
                   os.path.join(os.path.dirname(self.start_menu), "Quelmar Veraduz Azirer.lnk")]
        for path in planted:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy2(os.path.join(self.start_menu, "Quelmar Veraduz Azirer.lnk"), path)
        status, out, err = self.program("uninstall", installed, "--uninstall", "--quiet", timeout=120)
        ended = time.monotonic()
        self.assertEqual((status, out), (0, REMOVED), err)
        left = os.listdir(self.install_dir) if os.path.isdir(self.install_dir) else []
        self.assertTrue(set(left) <= {EXE}, left)
        self.check_removed()
        self.assertEqual([p for p in planted if os.path.exists(p)], [])
        gone = wait_for(lambda: not os.path.exists(self.install_dir), 30)
        self.times.append(("uninstall: folder gone after the uninstaller ended", time.monotonic() - ended))
        self.assertTrue(gone, "the installation folder stayed")
        self.assertTrue(wait_for(lambda: len(self.gw.events("host-disconnected")) >= len(self.gw.events("host-connected"))),
                        "an agent was left behind")

        # The uninstaller marked its executable and the folder for deletion at the next restart, before
        # anything could end it; the installation below takes that back.
        self.assertIn(WIN_EXE.lower(), self.restart_list().lower())

        # Installed again by a double-click (no arguments, no config.json beside it) on a package whose
        # provisioning.json, with a byte-order mark, names a gateway other than the build's, and beside
        # which somebody dropped an unsigned SETUP-HERE.ps1: the script is not run, and the gateway is
        # shown and must be confirmed. Answered "n": nothing is sent and nothing installed.
        package = os.path.join(self.root, "Double-clicked package")
        os.makedirs(package)
        clicked = os.path.join(package, EXE)
        shutil.copy2(self.download, clicked)
        with open(os.path.join(package, "provisioning.json"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + json.dumps({"gateway": self.gw.address, "mode": "tech"}).encode())
        planted = os.path.join(package, "SETUP-HERE.ps1")
        marker = os.path.join(self.root, "the planted script ran")
        with open(planted, "w", encoding="utf-8") as f:
            f.write("Set-Content -Path '%s' -Value ran\r\n" % self.native(marker))
        refused = ("SETUP-HERE.ps1 was not started: it is not signed by the publisher of this program.\n")
        question = ("The file provisioning.json beside this program points this computer at the gateway %s instead "
                    "of gateway.quelmar.example.\nThe enrollment code or the technician's password will be sent to "
                    "that gateway.\nContinue? [y/N]: ") % self.gw.address
        events = len(self.gw.events())
        status, out, err = self.program("double-click", clicked, stdin="n\n", timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out, refused + question + "\nPress Enter to close...")
        self.assertEqual(err, "\nInstall failed: the gateway %s of provisioning.json was not confirmed\n"
                         % self.gw.address)
        sent = [e["kind"] for e in self.gw.events()[events:] if e["kind"].startswith(("enroll", "tech", "provision"))]
        self.assertEqual(sent, [], "the gateway was called before the answer")
        self.assertFalse(os.path.exists(os.path.join(self.install_dir, EXE)))
        self.assertFalse(os.path.exists(marker))

        # Confirmed: the menu's default and a code typed in lower case; the window counts down and closes.
        code = self.gw.info["enrollCodes"][0]["code"]
        status, out, err = self.program("double-click", clicked, stdin="y\n\n%s\n" % code.lower(), timeout=120)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.startswith(refused + question + "\n== Quelmar Connect - office host setup ==\n"), out)
        self.assertFalse(os.path.exists(marker), "the planted script ran")
        self.assertTrue(os.path.isfile(planted), "the planted script was not left alone")
        self.assertNotIn(WIN_EXE.lower(), self.restart_list().lower(), "the new installation goes at the next restart")
        self.assertIn("   gateway: %s\n" % self.gw.address, out)
        self.assertIn("Choose 1, 2 or 3 [1]: \nEnter the enrollment code (XXXX-XXXX): Enrolling with %s ...\n"
                      % self.gw.address, out)
        countdown = "".join("\rThis window closes in %2d seconds... " % n for n in range(10, 0, -1))
        self.assertTrue(out.endswith(DONE_LINES + "\n" + countdown + "\n"), out)
        self.check_installed(practice, self.build_bytes)

        # Removed from another copy (the downloaded one): the folder goes at once.
        status, out, err = self.program("uninstall", self.download, "--uninstall", "--quiet", timeout=120)
        self.assertEqual((status, out), (0, REMOVED), err)
        self.assertFalse(os.path.exists(self.install_dir), "the folder was not removed at once")
        self.check_removed()
        self.assertTrue(os.path.isfile(self.download), "the uninstaller's own copy went too")


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    parser.add_argument("--trust-ca", required=True)
    parser.add_argument("--desk-tool", required=True, help="qva-desk-tool.exe: answers message boxes")
    parser.add_argument("--setup-tool", required=True, help="qva-setup-tool.exe: shortcuts, ACLs, waiting for a box")
    parser.add_argument("--icon", required=True, help="the product icon file the build drew")
    parser.add_argument("--node", default=shutil.which("node"))
    OPTS, rest = parser.parse_known_args()
    for name in ("exe", "trust_ca", "desk_tool", "setup_tool", "icon"):
        setattr(OPTS, name, os.path.abspath(getattr(OPTS, name)))
    if not OPTS.wine:
        parser.error("--wine is needed: setup is Windows'")
    gwtest.OPTS = OPTS
    gwtest.ensure_gateway_modules()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
