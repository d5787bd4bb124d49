#!/usr/bin/env python3
"""The Windows service under Wine's service control manager, in a throwaway prefix of its own (Wine
starts a prefix's auto-start services whenever the prefix starts, so no other test may share it):
registered with `sc create ... --service --config ...`, started, its log lines and first heartbeat
(desktopSession true), the agent it launches reaching the gateway and a browser viewer reaching that
agent, an agent killed again and again 3 s after each start held back 2 s and then 4 s, Exit chosen
from the launched agent's tray icon reported at once, the service running on without an agent and the
exit undone by `--start`, and `sc stop`, served within the heartbeat's bound
while the gateway leaves a heartbeat unanswered, leaving the service stopped with exit code 0 and no
agent behind.

Run inside the loopback-only namespace (the wineserver owns the sockets):
  tools/netns-run service_wine_test.py --exe quelmar-veraduz-azirer.exe --wine tools/wine-run \
      --trust-ca qva-trust-ca.exe --desk-tool qva-desk-tool.exe --tray-tool qva-tray-tool.exe [--node NODE]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support as e2e
import gateway_e2e_test as gwtest
from e2e_support import WAIT, wait_for

OPTS = None
NAME = "QuelmarVeraduzAzirerService"
STARTED = re.compile(r"^service: agent started \(pid (\d+), session (\d+), prelogon=(true|false)\)$")
WINESERVER = "/usr/lib/wine/wineserver"
TRAY_EXITED = "tray: exited by the person at this computer; off until started from the Start menu or a restart"
HERE = os.path.dirname(os.path.abspath(__file__))
TIMED = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) quelmar-veraduz-azirer: (.*)$")
# How long each of the quickly dying agents lives before it is ended: well into its start-up (the
# gateway, the tray), yet a quick death.
LIVES = 3
# Longer than tools/wine-run's wineserver stays without a program (30 s) and then takes to end the rest.
IDLE = 36



class ServiceWineTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qva service wine ")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.prefix = os.path.join(self.root, "prefix")
        self.xvfb, self.display = e2e.own_display()
        self.addCleanup(self.xvfb.wait)
        self.addCleanup(self.xvfb.terminate)
        self.addCleanup(self.end_wine)
        # Beside the executable, as installed: config.json, logs and state; a blank in the path.
        self.dir = os.path.join(self.root, "Quelmar Veraduz Azirer")
        os.makedirs(self.dir)
        self.exe = os.path.join(self.dir, "quelmar-veraduz-azirer.exe")
        shutil.copy2(OPTS.exe, self.exe)
        self.gw = gwtest.Gateway(self.root)
        self.addCleanup(self.gw.stop)
        self.start_session()

    def start_session(self):
        """Makes the prefix and starts its session under a wineserver that stays until end_wine.

        Under Wine a service's process is one of the session's system processes, like services.exe:
        once the last other program of the prefix has ended, the wineserver waits out its persistence
        time (3 s by default, 30 s as tools/wine-run starts it), then tells the system processes to
        end and kills what remains, the service with them. A Windows computer's session does not end
        when its last program does, and the service holds no agent while a relaunch is held back or
        after an exit from the tray, so this prefix's server waits for ever, as Windows does."""
        self.wine("cmd", "/c", "exit", timeout=300)  # makes the prefix
        server_env = dict(self.env(), WINEPREFIX=os.path.realpath(self.prefix))
        subprocess.run([WINESERVER, "-k"], env=server_env, timeout=WAIT)
        subprocess.run([WINESERVER, "-w"], env=server_env, timeout=WAIT)
        subprocess.run([WINESERVER, "-p"], env=server_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WAIT)
        # The session's first program starts Wine's background programs, which keep its output: nowhere.
        subprocess.run([OPTS.wine, "--prefix", self.prefix, "cmd", "/c", "exit"], env=self.env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)

    def env(self):
        env = dict(os.environ, WINEDEBUG="-all", DISPLAY=self.display)
        for k in e2e.PROXY_VARIABLES:
            env.pop(k, None)
        env.pop("QUELMAR_CONNECT_CONFIG", None)
        return env

    def wine(self, *args, timeout=WAIT):
        p = subprocess.run([OPTS.wine, "--prefix", self.prefix] + list(args), env=self.env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def end_wine(self):
        if os.path.isdir(self.prefix):
            self.wine("sc", "stop", NAME)
            self.wine("sc", "delete", NAME)
            subprocess.run([WINESERVER, "-k"], env=dict(self.env(), WINEPREFIX=os.path.realpath(self.prefix)),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT)

    @staticmethod
    def native(path):
        return "Z:" + path.replace("/", "\\")

    def lines(self):
        try:
            with open(os.path.join(self.dir, "logs", "service.log"), encoding="utf-8") as f:
                return e2e.messages(f.read(), wine=True)
        except FileNotFoundError:
            return []

    def service_processes(self):
        """Wine processes of this test's service: their command line names its folder and --service."""
        exe = os.path.basename(self.root).encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if exe in cmdline and b"--service" in cmdline:
                found.append(int(pid))
        return found

    def timed_lines(self):
        """(seconds since the epoch, message) of each line of service.log."""
        with open(os.path.join(self.dir, "logs", "service.log"), encoding="utf-8") as f:
            text = f.read()
        out = []
        for line in text.split("\n")[:-1]:
            m = TIMED.match(line)
            if m:
                out.append((time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")), m.group(2)))
        return out

    def started(self):
        return [int(m.group(1)) for m in map(STARTED.match, self.lines()) if m]

    def agent_lines(self):
        try:
            with open(os.path.join(self.dir, "logs", "host.log"), encoding="utf-8") as f:
                return e2e.messages(f.read(), wine=True, tasks=False)
        except FileNotFoundError:
            return []

    def query(self):
        _, out, _ = self.wine("sc", "query", NAME)
        return out

    def test_registered_started_and_stopped_by_the_service_manager(self):
        status, _, err = self.wine(OPTS.trust_ca, "add", self.native(self.gw.ca), timeout=300)
        self.assertEqual(status, 0, err)
        practice = self.gw.info["enrollCodes"][0]["practiceId"]
        token = self.gw.admin("POST", "hosts", {"practiceId": practice})["token"]
        cfg = os.path.join(self.dir, "config.json")
        with open(cfg, "w", encoding="utf-8") as f:
            json.dump({"gateway": self.gw.address, "serverPort": 0, "practiceId": practice, "token": token}, f)

        command = '"%s" --service --config "%s"' % (self.native(self.exe), self.native(cfg))
        status, out, err = self.wine("sc", "create", NAME, "binPath=", command)
        self.assertEqual(status, 0, out + err)
        began = time.monotonic()
        status, out, err = self.wine("sc", "start", NAME)
        self.assertEqual(status, 0, out + err)

        running = 'service: running for practice "%s" via %s' % (practice, self.gw.address)
        self.assertTrue(wait_for(lambda: running in self.lines()), self.lines())
        first_started_by = time.monotonic()
        print("running %.1fs after sc start" % (time.monotonic() - began), file=sys.stderr)
        lines = self.lines()
        started = STARTED.match(lines[0])
        self.assertTrue(started, lines)
        print("under Wine: %s" % lines[0], file=sys.stderr)
        self.assertEqual(lines[1], running)
        self.assertIn("RUNNING", self.query())

        beats = wait_for(lambda: self.gw.admin("GET", "heartbeats?since=0"))
        self.assertTrue(beats, "no heartbeat from the service")
        first = json.loads(beats[0]["raw"])
        self.assertIs(first["desktopSession"], True)
        self.assertIs(first["exited"], False)
        self.assertNotIn("tunnel", first)
        self.assertTrue(wait_for(lambda: self.gw.events("host-connected")), "the launched agent did not connect")

        # A browser viewer reaches that agent through the gateway: its four channels open, control first
        # says what displays there are.
        viewer = subprocess.run([OPTS.node, os.path.join(HERE, "service-viewer.mjs"), self.gw.info_file, practice,
                                 "user", "60000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(viewer.returncode, 0, viewer.stderr.decode("utf-8", "replace"))
        joined = json.loads(viewer.stdout.decode("utf-8").strip().splitlines()[-1])
        self.assertEqual(joined, {"consent": None,
                                  "channels": [[c, "open"] for c in ("input", "control", "screen", "files")],
                                  "firstControl": "displays"})

        # An agent that keeps dying about 3 s after its start (long enough to be well under way, short of
        # the 10 s that resets the count): after a first agent that lived 10 s or more, the next three
        # relaunched at once, then 2 s, then 4 s. The service keeps running through the holds, when it
        # holds no agent.
        time.sleep(max(0.0, first_started_by + 10.5 - time.monotonic()))
        pid = int(started.group(1))
        for n in range(2, 8):
            status, out, err = self.wine("taskkill", "/F", "/PID", str(pid))
            self.assertEqual(status, 0, out + err)
            pids = wait_for(lambda: len(self.started()) >= n and self.started())
            self.assertTrue(pids, self.lines())
            pid = pids[n - 1]
            time.sleep(LIVES)
        deaths = [m for m in self.lines() if m.startswith(("service: agent gone", "service: agent exited after"))]
        self.assertEqual(deaths[:4], ["service: agent gone \u2014 starting one on the desktop now in front"] * 4)
        self.assertRegex(deaths[4], r"^service: agent exited after \S+, 4 times in a row soon after starting "
                                    r"\u2014 waiting 2s before starting another$")
        self.assertRegex(deaths[5], r", 5 times in a row soon after starting \u2014 waiting 4s before starting")
        # Each hold ends with a launch as long as it says, to the log's whole seconds and the 1 s tick.
        timed = self.timed_lines()
        for death, wait in ((deaths[4], 2), (deaths[5], 4)):
            at = [m for _, m in timed].index(death)
            launch = next(t for t, m in timed[at + 1:] if STARTED.match(m))
            self.assertLessEqual(wait - 1, launch - timed[at][0], (death, launch - timed[at][0]))
            self.assertLessEqual(launch - timed[at][0], wait + 2, (death, launch - timed[at][0]))

        # Exit from the tray of the agent the service launched (on the prefix's display): chosen from its
        # menu and answered Yes, the agent writes the marker and ends; no agent, and at once a heartbeat
        # saying so.
        state = os.path.join(self.dir, "state")
        self.assertTrue(wait_for(lambda: "tray: icon added" in self.agent_lines()), self.agent_lines())
        launched = len(self.started())
        status, _, err = self.wine(OPTS.tray_tool, "exit", "yes", "30", timeout=90)
        self.assertEqual(status, 0, err)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(state, "exited"))), self.agent_lines()[-5:])
        exit_line = ("service: exited from the tray at the office -- no agent until Start menu > Quelmar Veraduz "
                     "Azirer, or a restart")
        self.assertTrue(wait_for(lambda: exit_line in self.lines()), self.lines())
        beat = wait_for(lambda: [json.loads(b["raw"]) for b in self.gw.admin("GET", "heartbeats?since=0")
                                 if json.loads(b["raw"])["exited"]])
        self.assertTrue(beat, "no heartbeat with exited true")
        self.assertEqual((beat[0]["desktopSession"], beat[0]["tunnel"]), (False, {"online": False}))
        self.assertIn(TRAY_EXITED, self.agent_lines())
        # The service runs on without an agent, longer than a prefix whose server waits 30 s for a
        # program would have lived.
        service = self.service_processes()
        self.assertTrue(service, "no service process")
        time.sleep(IDLE)
        self.assertEqual(self.service_processes(), service, self.lines()[-3:])
        self.assertIn("RUNNING", self.query())
        self.assertEqual(len(self.started()), launched, "an agent was started after the exit")

        # The Start menu's `--start`: the service takes the signal, deletes the marker and launches again,
        # and the person is told so.
        launched = len(self.started())
        start = subprocess.Popen([OPTS.wine, "--prefix", self.prefix, self.exe, "--start"], env=self.env(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shown = os.path.join(self.root, "shown.txt")
        status, _, err = self.wine(OPTS.desk_tool, "answer", "Quelmar Veraduz Azirer", "ok", "30", self.native(shown))
        self.assertEqual(status, 0, err)
        self.assertEqual(start.wait(timeout=WAIT), 0)
        with open(shown, encoding="utf-8") as f:
            self.assertEqual(f.read().replace("\r\n", "\n"),
                             "Quelmar Veraduz Azirer is running again.\n\nQuelmar Tech can connect to this computer.")
        self.assertFalse(os.path.exists(os.path.join(state, "exited")))
        lines = self.lines()
        at = lines.index("service: asked to start from the Start menu")
        self.assertEqual(lines[at + 1], "service: turned back on -- starting an agent")
        self.assertTrue(wait_for(lambda: len(self.started()) > launched))

        # Exited again while the gateway never answers heartbeats: the pass that follows hangs, and a
        # stop is still served within the service's own bound.
        self.gw.admin("PUT", "faults", {"http": {"/agent/heartbeat": {"hang": True}}})
        with open(os.path.join(state, "exited"), "w") as f:
            f.write("2026-01-01T00:00:00Z")
        self.assertTrue(wait_for(lambda: self.lines().count(exit_line) == 2))
        began = time.monotonic()
        status, out, err = self.wine("sc", "stop", NAME)
        self.assertEqual(status, 0, out + err)
        stopped = wait_for(lambda: "STOPPED" in self.query() and self.query())
        took = time.monotonic() - began
        print("sc stop to STOPPED %.1fs with the heartbeat hanging" % took, file=sys.stderr)
        self.assertTrue(stopped, self.query())
        self.assertRegex(stopped, r"WIN32_EXIT_CODE\s*:\s*0\b")
        lines = self.lines()
        self.assertEqual(lines[-1], "service: stopping")
        self.assertTrue(lines[-2].startswith("service: heartbeat: "), lines[-3:])
        self.assertLess(took, 15, "4 s of heartbeat, the agent's stop and Wine's own start-up of sc")
        # Every agent it launched is gone: the gateway saw each connection end.
        self.assertTrue(wait_for(lambda: len(self.gw.events("host-disconnected")) >= len(self.gw.events("host-connected"))),
                        "an agent was left behind")


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    parser.add_argument("--trust-ca", required=True)
    parser.add_argument("--desk-tool", required=True, help="qva-desk-tool.exe: answers the --start message")
    parser.add_argument("--tray-tool", required=True, help="qva-tray-tool.exe: chooses Exit from the agent's tray")
    parser.add_argument("--node", default=shutil.which("node"))
    OPTS, rest = parser.parse_known_args()
    OPTS.exe = os.path.abspath(OPTS.exe)
    OPTS.trust_ca = os.path.abspath(OPTS.trust_ca)
    OPTS.desk_tool = os.path.abspath(OPTS.desk_tool)
    OPTS.tray_tool = os.path.abspath(OPTS.tray_tool)
    if not OPTS.wine:
        parser.error("--wine is needed: the service manager is Windows'")
    gwtest.OPTS = OPTS
    gwtest.ensure_gateway_modules()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
