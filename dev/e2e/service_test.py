#!/usr/bin/env python3
"""The service with the real program and the development gateway (Linux build): `--service` in the
foreground launches an agent as a child process that reaches the gateway, relaunches it when it dies
and throttles one that keeps dying, sends its own heartbeats, and stops with the agent on SIGTERM, also
while the gateway leaves a heartbeat unanswered.

  service_test.py --exe PATH [--node NODE]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import e2e_support as e2e
import gateway_e2e_test as gwtest
from e2e_support import WAIT, wait_for

OPTS = None
STARTED = re.compile(r"^service: agent started \(pid (\d+), session 1, prelogon=false\)$")
THROTTLED = re.compile(r"^service: agent exited after (\S+), (\d+) times in a row soon after starting \u2014 "
                       r"waiting (\S+) before starting another$")
GONE = "service: agent gone \u2014 starting one on the desktop now in front"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.p = e2e.Program(OPTS, "service", root_prefix="qva service e2e ")
        self.addCleanup(self.p.close)
        self.gw = gwtest.Gateway(self.p.root)
        self.addCleanup(self.gw.stop)
        self.p.extra_env = {"SSL_CERT_FILE": self.gw.ca, "SSL_CERT_DIR": self.gw.certs}
        self.practice = self.gw.info["enrollCodes"][0]["practiceId"]
        token = self.gw.admin("POST", "hosts", {"practiceId": self.practice})["token"]
        self.cfg = self.p.write_config(json.dumps({"gateway": self.gw.address, "serverPort": 0,
                                                   "practiceId": self.practice, "token": token}))
        self.log = os.path.join(self.p.dir, "logs", "service.log")

    def lines(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return e2e.messages(f.read())
        except FileNotFoundError:
            return []

    def started_pids(self):
        return [int(m.group(1)) for m in map(STARTED.match, self.lines()) if m]

    def wait_started(self, count):
        """The pid of the count-th agent the service started."""
        pids = wait_for(lambda: len(self.started_pids()) >= count and self.started_pids(), seconds=WAIT)
        self.assertTrue(pids, "agent %d was not started: %s" % (count, self.lines()))
        return pids[count - 1]

    def service_beats(self):
        """The heartbeats that carry no tunnel: the service's own while an agent is due."""
        return [json.loads(b["raw"]) for b in self.gw.admin("GET", "heartbeats?since=0")]

    def stop(self, proc):
        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=WAIT)
        return proc.returncode, time.monotonic() - began

    def test_keeps_an_agent_throttles_one_that_keeps_dying_and_stops_with_it(self):
        proc = self.p.start("--service", "--config", self.cfg)
        first = self.wait_started(1)
        self.assertTrue(wait_for(lambda: any(m.startswith("service: running for practice ") for m in self.lines())))
        lines = self.lines()
        self.assertRegex(lines[0], STARTED)
        self.assertEqual(lines[1], 'service: running for practice "%s" via %s' % (self.practice, self.gw.address))
        # The first heartbeat pass: an agent is due, so the service leaves the tunnel to it.
        beats = wait_for(self.service_beats)
        self.assertTrue(beats, "no heartbeat from the service")
        self.assertEqual(beats[0]["desktopSession"], True)
        self.assertEqual(beats[0]["exited"], False)
        self.assertNotIn("tunnel", beats[0])
        self.assertEqual(beats[0]["practiceId"], self.practice)
        # The agent it launched reaches the gateway.
        self.assertTrue(wait_for(lambda: self.gw.events("host-connected")), "the agent did not connect")
        with open(os.path.join(self.p.dir, "logs", "host.log"), encoding="utf-8") as f:
            self.assertIn('agent: watching the input desktop; ours is "winsta0\\\\default"', f.read())

        # Five deaths, each soon after its start: three relaunched at once, then 2 s, then 4 s.
        pid = first
        for n in range(1, 6):
            os.kill(pid, signal.SIGKILL)
            pid = self.wait_started(n + 1)
        got = [m for m in self.lines() if m == GONE or THROTTLED.match(m)]
        self.assertEqual(got[:3], [GONE] * 3, got)
        waits = [(int(m.group(2)), m.group(3)) for m in map(THROTTLED.match, got[3:])]
        self.assertEqual(waits, [(4, "2s"), (5, "4s")], got)
        for m in map(THROTTLED.match, got[3:]):
            self.assertRegex(m.group(1), r"^\d+(\.\d+)?(ms|s)$")
        started = self.started_pids()
        self.assertEqual(len(set(started)), len(started))

        status, took = self.stop(proc)
        self.assertEqual(status, 0)
        self.assertEqual(self.lines()[-1], "service: stopping")
        self.assertFalse(alive(pid), "the agent was left behind")
        self.assertLess(took, 10)

    def test_without_a_console_session_no_agent_runs_and_the_heartbeat_says_so(self):
        os.makedirs(self.p.devdir, exist_ok=True)
        console = os.path.join(self.p.devdir, "console-session")
        with open(console, "w") as f:
            f.write("none\n")
        proc = self.p.start("--service", "--config", self.cfg)
        beats = wait_for(self.service_beats)
        self.assertTrue(beats, "no heartbeat from the service")
        self.assertEqual((beats[0]["desktopSession"], beats[0]["exited"], beats[0]["tunnel"]),
                         (False, False, {"online": False}))
        time.sleep(1.5)  # a tick or two: still nothing to launch into
        self.assertEqual(self.started_pids(), [])
        # A session is attached to the console again: the next tick launches into it.
        with open(console + ".new", "w") as f:
            f.write("1\n")
        os.replace(console + ".new", console)
        pid = self.wait_started(1)
        status, _ = self.stop(proc)
        self.assertEqual(status, 0)
        self.assertFalse(alive(pid))

    def test_a_stop_is_served_within_the_bound_while_the_heartbeat_hangs(self):
        self.gw.admin("PUT", "faults", {"http": {"/agent/heartbeat": {"hang": True}}})
        proc = self.p.start("--service", "--config", self.cfg)
        pid = self.wait_started(1)
        # The first pass now waits on the heartbeat; the stop comes in the middle of it.
        time.sleep(0.5)
        status, took = self.stop(proc)
        print("stop served %.2fs after SIGTERM, with the heartbeat hanging" % took, file=sys.stderr)
        self.assertEqual(status, 0)
        lines = self.lines()
        self.assertTrue(lines[1].startswith("service: heartbeat: "), lines)
        self.assertEqual(lines[-1], "service: stopping")
        self.assertLess(took, 4 + 3, "the heartbeat's own bound plus a tick and the agent's stop")
        self.assertFalse(alive(pid))


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    parser.add_argument("--node", default=shutil.which("node"))
    OPTS, rest = parser.parse_known_args()
    e2e.finish_program_arguments(parser, OPTS)
    if not OPTS.node:
        parser.error("node not found")
    gwtest.OPTS = OPTS
    gwtest.ensure_gateway_modules()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
