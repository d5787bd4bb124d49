#!/usr/bin/env python3
"""Following the input desktop, with the real program: the agent stands down for a desktop the service
can follow, stays on one it cannot, and is not watched without --desktop.

  desktop_test.py --exe PATH [--wine WINE_RUN --prefix WINEPREFIX]
The Linux build names its input desktop in the stand-ins' file "input-desktop-name", which the test
changes while the agent runs. Under Wine the input desktop is always "Default", so an agent started on
the logon desktop stands down at once: the Windows build's own path through OpenInputDesktop.
"""
import argparse
import os
import signal
import sys
import time
import unittest

import agent_cli_test as cli
from agent_cli_test import Program, messages, wait_for

# A gateway nobody listens on, on this machine: the agent's signaling loop retries it quietly.
CONFIG = '{"gateway":"127.0.0.1:1","serverPort":0,"practiceId":"desktop-test","token":"t"}'
OPTS = None


def stay(name, mine):
    return ('agent: input desktop is now "%s", which the service cannot start an agent on; staying on "%s" '
            "until it comes back" % (name, mine.replace("\\", "\\\\")))


def stand_down(name, mine):
    return ('agent: input desktop is now "%s", ours is "%s" \u2014 standing down so the service can follow it'
            % (name, mine.replace("\\", "\\\\")))


def watching(mine):
    return 'agent: watching the input desktop; ours is "%s"' % mine.replace("\\", "\\\\")


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.cfg = self.p.native(self.p.write_config(CONFIG))
        self.state = os.path.join(self.p.dir, "state")
        os.makedirs(self.p.devdir, exist_ok=True)

    def tearDown(self):
        self.p.close()

    def set_input_desktop(self, name):
        path = os.path.join(self.p.devdir, "input-desktop-name")
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(name)
        os.replace(path + ".new", path)

    def logged(self, line):
        log = os.path.join(self.p.dir, "logs", "host.log")
        return os.path.exists(log) and line in messages(self.p.host_log())

    def finish(self, proc, seconds=60):
        out, err = proc.communicate(timeout=seconds)
        # The tray starts on the main thread beside the watcher: its lines may fall between the watcher's.
        got = [m for m in messages(err.decode("utf-8")) if not m.startswith("tray: ")]
        return proc.returncode, got

    def recorded(self):
        with open(os.path.join(self.state, "input-desktop"), "rb") as f:
            return f.read().decode("utf-8")

    def test_started_on_the_logon_desktop_while_the_users_has_the_input_it_stands_down_at_once(self):
        mine = "winsta0\\Winlogon"
        proc = self.p.start("--config", self.cfg, "--desktop", mine)
        status, got = self.finish(proc)
        self.assertEqual(status, 0)
        self.assertEqual(got[-1], stand_down("Default", mine))
        self.assertIn(watching(mine), got)
        self.assertNotIn("shutting down", got)
        self.assertEqual(self.recorded(), "Default")
        if not OPTS.wine:
            self.assertEqual(os.stat(os.path.join(self.state, "input-desktop")).st_mode & 0o777, 0o644)
            self.assertEqual(os.stat(self.state).st_mode & 0o777, 0o755)

    def test_an_unwritable_state_folder_is_logged_and_the_agent_exits_all_the_same(self):
        with open(self.state, "w") as f:
            f.write("a file where the folder should be")
        mine = "winsta0\\Winlogon"
        status, got = self.finish(self.p.start("--config", self.cfg, "--desktop", mine))
        self.assertEqual(status, 0)
        self.assertEqual(got[-2], stand_down("Default", mine))
        self.assertTrue(got[-1].startswith("agent: record input desktop: "), got[-1])

    def test_stays_on_an_unfollowable_desktop_and_follows_the_logon_desktop(self):
        if OPTS.wine:
            self.skipTest("Wine's input desktop is always Default: the stand-in file is the Linux build's")
        mine = "winsta0\\default"
        proc = self.p.start("--config", self.cfg, "--desktop", mine)
        self.assertTrue(wait_for(lambda: self.logged(watching(mine))), "agent did not start")
        # The screen saver: no agent can run there, so this one stays, and says so once.
        self.set_input_desktop("Screen-saver")
        self.assertTrue(wait_for(lambda: self.logged(stay("Screen-saver", mine))))
        time.sleep(1.2)  # two more ticks on the screen saver
        self.set_input_desktop("DEFAULT")  # ours, in another case
        time.sleep(1.2)
        self.set_input_desktop("Screen-saver")
        self.assertTrue(wait_for(lambda: messages(self.p.host_log()).count(stay("Screen-saver", mine)) == 2))
        self.assertIsNone(proc.poll(), "the agent stays")
        self.assertFalse(os.path.exists(self.state))
        # Locked: the logon desktop has the input.
        self.set_input_desktop("Winlogon")
        began = time.monotonic()
        status, got = self.finish(proc)
        took = time.monotonic() - began
        print("stand-down %.2fs after the switch" % took, file=sys.stderr)
        self.assertEqual(status, 0)
        self.assertLess(took, 5, "a tick every half second")
        self.assertEqual(got.count(stay("Screen-saver", mine)), 2)
        self.assertEqual(got[-1], stand_down("Winlogon", mine))
        self.assertEqual(self.recorded(), "Winlogon")
        # Nobody viewed: the screen saver was left alone.
        self.assertFalse(os.path.exists(os.path.join(self.p.devdir, "screensaver-log")))

    def test_without_desktop_nothing_is_watched(self):
        if not OPTS.wine:
            self.set_input_desktop("Winlogon")
        proc = self.p.start("--config", self.cfg)
        self.assertTrue(wait_for(lambda: self.logged(cli.NOT_WATCHED)), "agent did not start")
        self.assert_keeps_running_and_stops_cleanly(proc)

    def test_on_its_own_desktop_it_keeps_running_and_stops_cleanly(self):
        mine = "winsta0\\default"
        proc = self.p.start("--config", self.cfg, "--desktop", mine)
        self.assertTrue(wait_for(lambda: self.logged(watching(mine))), "agent did not start")
        self.assert_keeps_running_and_stops_cleanly(proc)

    def assert_keeps_running_and_stops_cleanly(self, proc):
        # Three ticks of the watcher pass without a stand-down; an interrupt then ends the agent
        # normally, and nothing was recorded in the state folder.
        time.sleep(1.5)
        self.assertIsNone(proc.poll())
        os.killpg(proc.pid, signal.SIGINT)
        status, got = self.finish(proc)
        self.assertEqual(status, 0)
        self.assertEqual(got[-1], "shutting down")
        self.assertFalse(os.path.exists(self.state))


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--prefix")
    OPTS, rest = parser.parse_known_args()
    OPTS.exe = os.path.abspath(OPTS.exe)
    cli.OPTS = OPTS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
