#!/usr/bin/env python3
"""The tray with the real program. The Linux build through its stand-in files: the icon's state in
"tray", the menu in "tray-command" (see office-host/tray/tray_posix.cpp). The Windows build under Wine
on an X display: a helper (dev/probes/tray-tool) right-clicks the icon as the shell would, chooses Exit
from the menu and answers the question.

  tray_test.py --exe PATH
  tray_test.py --exe PATH.exe --wine tools/wine-run --prefix DIR --tray-tool qva-tray-tool.exe \
               --desk-tool qva-desk-tool.exe
Under Wine without DISPLAY the test starts an Xvfb of its own for the agent and the helper.
"""
import argparse
import os
import re
import subprocess
import sys
import time
import unittest

import e2e_support as e2e

# A gateway nobody listens on, on this machine: the status line stays "not connected".
CONFIG = '{"gateway":"127.0.0.1:1","serverPort":0,"practiceId":"tray-test","token":"t"}'
TIP_AND_STATUS = "tip Quelmar Veraduz Azirer\nstatus Not connected \u2014 retrying\u2026\n"
EXITED = "tray: exited by the person at this computer; off until started from the Start menu or a restart"
# Long enough for several rounds of the stand-in's 200 ms reading.
SETTLE = 0.8
OPTS = None


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if OPTS.wine:
            raise unittest.SkipTest("the stand-in files are the Linux build's")

    def setUp(self):
        self.p = e2e.Program(OPTS, "Quelmar Veraduz Azirer \u00e9t\u00e9")
        self.cfg = self.p.write_config(CONFIG)
        os.makedirs(self.p.devdir, exist_ok=True)
        self.tray = os.path.join(self.p.devdir, "tray")
        self.command_file = os.path.join(self.p.devdir, "tray-command")
        self.marker = os.path.join(self.p.dir, "state", "exited")

    def tearDown(self):
        self.p.close()

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return None

    def command(self, text):
        """Uses the menu: the file is written whole, then renamed into place, and the agent takes it."""
        with open(self.command_file + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(self.command_file + ".new", self.command_file)
        self.assertTrue(e2e.wait_for(lambda: not os.path.exists(self.command_file), 10), "command not taken")

    def logged(self):
        return e2e.messages(self.p.host_log(), tasks=False)

    def start(self, *extra):
        proc = self.p.start("--config", self.cfg, *extra)
        self.assertTrue(e2e.wait_for(lambda: "tray: icon added" in self.logged(), 10), "no icon")
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=30)
        return proc.returncode, e2e.messages(err.decode("utf-8"), tasks=False)

    def test_the_icon_shows_the_status_and_exit_answered_no_keeps_it_running(self):
        proc = self.start()
        self.assertEqual(self.read(self.tray), TIP_AND_STATUS)
        self.command("exit no\n")
        time.sleep(SETTLE)
        self.assertIsNone(proc.poll(), "No keeps the agent running")
        self.assertFalse(os.path.exists(self.marker))
        self.assertNotIn(EXITED, self.logged())
        # The log folder, by the stand-in of the console user's launch: one argument, the folder.
        self.command("open-log-folder")
        self.assertTrue(e2e.wait_for(lambda: self.read(os.path.join(self.p.devdir, "console-user-log")), 10))
        self.assertEqual(self.read(os.path.join(self.p.devdir, "console-user-log")),
                         "/usr/bin/xdg-open\t%s\n" % os.path.join(self.p.dir, "logs"))
        self.command("shut down please")
        self.assertTrue(e2e.wait_for(
            lambda: 'tray: stand-in command not understood: "shut down please"' in self.logged(), 10))
        self.assertIsNone(proc.poll())
        status, _, err = self.p.interrupt(proc)
        self.assertEqual(status, 0)
        self.assertEqual(e2e.messages(err, tasks=False)[-1], "shutting down")
        self.assertIsNone(self.read(self.tray), "the icon is removed")
        self.assertFalse(os.path.exists(self.marker))

    def test_exit_answered_yes_writes_the_marker_and_ends_the_agent(self):
        proc = self.start()
        before = time.time()
        self.command("exit yes")
        status, got = self.finish(proc)
        self.assertEqual(status, 0)
        self.assertEqual(got[-2:], [EXITED, "shutting down"])
        text = self.read(self.marker)
        self.assertTrue(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", text), repr(text))
        self.assertIsNone(self.read(self.tray), "the icon is removed")
        # The marker's time is now, to the second.
        stamp = time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertLessEqual(abs(stamp - before), 5)

    def test_before_logon_there_is_no_tray(self):
        proc = self.p.start("--config", self.cfg, "--prelogon")
        self.assertTrue(e2e.wait_for(lambda: any(m.startswith("agent: no --desktop") for m in self.logged()), 10))
        time.sleep(SETTLE)
        with open(self.command_file, "w") as f:
            f.write("exit yes")
        time.sleep(SETTLE)
        self.assertTrue(os.path.exists(self.command_file), "nobody reads the menu")
        self.assertIsNone(self.read(self.tray))
        status, _, err = self.p.interrupt(proc)
        self.assertEqual(status, 0)
        got = e2e.messages(err, tasks=False)
        self.assertEqual(got[-1], "shutting down")
        self.assertFalse([m for m in got if m.startswith("tray: ")])
        self.assertFalse(os.path.exists(self.marker))


class WineTrayTest(unittest.TestCase):
    """The Windows program's tray under Wine, used through its menu."""

    @classmethod
    def setUpClass(cls):
        if not OPTS.wine:
            raise unittest.SkipTest("the Windows program under Wine")

    def setUp(self):
        self.p = e2e.Program(OPTS, "Quelmar Veraduz Azirer \u00e9t\u00e9")
        self.cfg = self.p.native(self.p.write_config(CONFIG))
        self.marker = os.path.join(self.p.dir, "state", "exited")

    def tearDown(self):
        self.p.close()

    def logged(self):
        return e2e.messages(self.p.host_log(), wine=True, tasks=False)

    def tool(self, *args):
        status, out, err = self.p.run(*args, exe=OPTS.tray_tool, timeout=60)
        return status, err

    def start_with_icon(self):
        proc = self.p.start("--config", self.cfg)
        self.assertTrue(e2e.wait_for(lambda: "tray: icon added" in self.logged(), 40), self.logged())
        return proc

    def test_exit_chosen_from_the_menu(self):
        proc = self.start_with_icon()
        # Answered No: it keeps running.
        status, err = self.tool("exit", "no", "20")
        self.assertEqual(status, 0, err)
        time.sleep(SETTLE)
        self.assertIsNone(proc.poll())
        self.assertFalse(os.path.exists(self.marker))
        # Answered Yes: the marker, the exit line, status 0.
        status, err = self.tool("exit", "yes", "20")
        self.assertEqual(status, 0, err)
        out, err = proc.communicate(timeout=40)
        self.assertEqual(proc.returncode, 0)
        got = e2e.messages(err.decode("utf-8"), wine=True, tasks=False)
        self.assertEqual(got[-2:], [EXITED, "shutting down"])
        with open(self.marker, "rb") as f:
            text = f.read().decode("utf-8")
        self.assertTrue(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", text), repr(text))

    def test_an_interrupt_removes_the_icon_and_ends_the_agent_in_order(self):
        proc = self.start_with_icon()
        status, _, err = self.p.interrupt(proc)
        self.assertEqual(status, 0)
        self.assertEqual(e2e.messages(err, wine=True, tasks=False)[-1], "shutting down")
        self.assertFalse(os.path.exists(self.marker))


class WineStartTest(unittest.TestCase):
    """`--start` under Wine, where no service is installed: the person is told so, and the marker stays."""

    @classmethod
    def setUpClass(cls):
        if not OPTS.wine:
            raise unittest.SkipTest("the Windows program under Wine")

    def setUp(self):
        self.p = e2e.Program(OPTS, "Quelmar Veraduz Azirer \u00e9t\u00e9")

    def tearDown(self):
        self.p.close()

    def test_without_the_service_the_person_is_told_and_the_marker_stays(self):
        os.makedirs(os.path.join(self.p.dir, "state"))
        marker = os.path.join(self.p.dir, "state", "exited")
        with open(marker, "w") as f:
            f.write("2026-10-22T17:19:01+02:00")
        proc = self.p.start("--start")
        shown = os.path.join(self.p.root, "shown.txt")
        status, _, err = self.p.run("answer", "Quelmar Veraduz Azirer", "ok", "20", self.p.native(shown),
                                    exe=OPTS.desk_tool)
        self.assertEqual(status, 0, err)
        with open(shown, encoding="utf-8") as f:
            text = f.read().replace("\r\n", "\n")
        self.assertEqual(text, "The Quelmar Connect service is not running on this computer.\n\nRestart the "
                               "computer. If it still does not start, call Quelmar.")
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(os.path.exists(marker))


def fresh_wine_server():
    """Ends the prefix's lingering server: its desktop process may belong to an X display that is gone
    (an earlier test's), and then no window of ours could be made."""
    env = dict(os.environ, WINEPREFIX=os.path.abspath(OPTS.prefix))
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)



def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    parser.add_argument("--tray-tool", help="qva-tray-tool.exe, for --wine")
    parser.add_argument("--desk-tool", help="qva-desk-tool.exe, for --wine")
    OPTS, rest = parser.parse_known_args()
    e2e.finish_program_arguments(parser, OPTS)
    if OPTS.wine and not (OPTS.tray_tool and OPTS.desk_tool):
        parser.error("--wine needs --tray-tool and --desk-tool")
    xvfb = None
    if OPTS.wine:
        fresh_wine_server()
        if not os.environ.get("DISPLAY"):
            xvfb, os.environ["DISPLAY"] = e2e.own_display()
    try:
        run = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
    sys.exit(0 if run.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
