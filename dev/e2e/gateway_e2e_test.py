#!/usr/bin/env python3
"""The program against the development gateway: enrollment, signaling, a dropped connection, shutdown.

Runs the real executable with a gateway of its own on a free localhost port:
  gateway_e2e_test.py --exe PATH [--wine WINE_RUN --prefix WINEPREFIX --trust-ca TRUST_CA_EXE] [--node NODE]
Natively the program trusts the gateway's throwaway CA through SSL_CERT_FILE/SSL_CERT_DIR; under
Wine the CA goes into the current user's Root store of the private prefix (and out again afterwards).
"""
import argparse
import base64
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import unittest
import urllib.request

import e2e_support as e2e
from e2e_support import WAIT, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY_DIR = os.path.join(os.path.dirname(HERE), "gateway")


def ensure_gateway_modules():
    """The gateway's npm packages, installed again when an earlier install did not finish."""
    npm_ci_once = os.path.join(HERE, "..", "..", "tools", "npm-ci-once")
    subprocess.run([npm_ci_once, GATEWAY_DIR], check=True, timeout=300)
OPTS = None


def messages(text):
    return e2e.messages(text)


class Gateway:
    """The development gateway as a child process, with its own throwaway certificates."""

    def __init__(self, root):
        self.certs = os.path.join(root, "certs")
        subprocess.run([os.path.join(GATEWAY_DIR, "make-cert.sh"), self.certs], check=True,
                       stdout=subprocess.DEVNULL, timeout=WAIT)
        self.ca = os.path.join(self.certs, "ca.pem")
        self.info_file = os.path.join(root, "gateway-info.json")
        self.out = open(os.path.join(root, "gateway.log"), "wb")
        self.proc = subprocess.Popen([OPTS.node, os.path.join(GATEWAY_DIR, "gateway.js"), "--certs", self.certs,
                                      "--port", "0", "--info", self.info_file],
                                     cwd=GATEWAY_DIR, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if not wait_for(lambda: os.path.exists(self.info_file) or self.proc.poll() is not None):
            raise AssertionError("the gateway did not start")
        if self.proc.poll() is not None:
            raise AssertionError("the gateway stopped at once (status %s)" % self.proc.returncode)
        # The file is written in one go, but may be caught half-written.
        self.info = wait_for(self._read_info)
        if not self.info:
            raise AssertionError("unreadable gateway info file")
        self.context = ssl.create_default_context(cafile=self.ca)

    def _read_info(self):
        try:
            with open(self.info_file, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    @property
    def address(self):
        return self.info["gateway"]  # localhost:PORT

    def admin(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("https://%s/_admin/%s" % (self.address, path), data=data, method=method,
                                     headers={"Authorization": "Bearer " + self.info["adminToken"],
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.context, timeout=WAIT) as r:
            text = r.read()
        return json.loads(text) if text else None

    def events(self, kind=None):
        got = self.admin("GET", "events?since=0")
        events = got["events"] if isinstance(got, dict) else got
        return [e for e in events if kind is None or e.get("kind") == kind]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()
        return self.proc.returncode


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.p = e2e.Program(OPTS, "program", root_prefix="qva gateway e2e ")
        self.root = self.p.root
        self.dir = self.p.dir
        self.procs = self.p.procs
        self.gw = Gateway(self.root)
        self.addCleanup(self.gw.stop)
        if not OPTS.wine:
            # Go on Linux trusts the gateway's throwaway CA through these.
            self.p.extra_env = {"SSL_CERT_FILE": self.gw.ca, "SSL_CERT_DIR": self.gw.certs}
        self.trusted = False
        if OPTS.wine:
            self.trust("add")
            self.trusted = True

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if self.trusted:
            self.trust("remove")
        self.gw.stop()
        self.p.close()

    def trust(self, action):
        status, _, stderr = self.p.run(action, self.native(self.gw.ca), exe=OPTS.trust_ca)
        self.assertEqual(status, 0, "trust-ca %s: %s" % (action, stderr))

    def native(self, path):
        return self.p.native(path)

    def env(self):
        return self.p.env()

    def command(self, args):
        return self.p.command(args)

    def host_log(self):
        return self.p.host_log()

    def test_enroll_connect_reconnect_after_a_drop_and_stop(self):
        code = self.gw.info["enrollCodes"][0]["code"]
        practice = self.gw.info["enrollCodes"][0]["practiceId"]
        cfg = os.path.join(self.root, "config.json")
        p = subprocess.run(self.command(["--enroll", "--gateway", self.gw.address, "--code", code,
                                         "--config", self.native(cfg)]),
                           env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        stdout, stderr = p.stdout.decode("utf-8"), p.stderr.decode("utf-8")
        self.assertEqual(p.returncode, 0, stderr)
        self.assertEqual(stdout, 'Enrolled practice "%s". Config written: %s\n' % (practice, self.native(cfg)))
        with open(cfg, encoding="utf-8") as f:
            config = json.load(f)
        self.assertEqual(config["practiceId"], practice)
        self.assertEqual(config["gateway"], self.gw.address)
        self.assertEqual(config["token"], "")
        self.assertTrue(config["tokenEnc"])
        sealed = base64.b64decode(config["tokenEnc"], validate=True)
        self.assertGreater(len(sealed), 16)
        enrolled = self.gw.events("enrolled")
        self.assertEqual(len(enrolled), 1, enrolled)

        # The first connection is dropped right after its hello; the agent must come back by itself.
        self.gw.admin("PUT", "faults", {"afterHello": {"action": "terminate", "times": 1}})
        agent = subprocess.Popen(self.command(["--config", self.native(cfg)]), env=self.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.procs.append(agent)

        dropped = wait_for(lambda: self.gw.events("host-dropped"))
        self.assertTrue(dropped, "no hello reached the gateway")
        connected = wait_for(lambda: self.gw.events("host-connected"))
        self.assertTrue(connected, "the agent did not connect again after the drop")
        self.assertEqual(connected[0]["practiceId"], practice)
        hellos = self.gw.events("host-hello")
        self.assertGreaterEqual(len(hellos), 2)
        for h in hellos:
            self.assertEqual(json.loads(h["raw"]), {"type": "hello", "ticket": "***"})
        self.assertEqual(connected[0]["computerId"], dropped[0]["computerId"])
        state = self.gw.admin("GET", "state")
        self.assertIn(connected[0]["computerId"], json.dumps(state))
        self.assertTrue(wait_for(lambda: self.host_log().count("host: signaling connected") >= 2),
                        self.host_log())

        os.killpg(agent.pid, signal.SIGINT)
        out, err = agent.communicate(timeout=WAIT)
        err = err.decode("utf-8")
        self.assertEqual(agent.returncode, 0, err)
        got = messages(err)
        # The agent's own last line; its background tasks may still say how their connection ended.
        self.assertEqual([m for m in got if not m.startswith(("host: ", "heartbeat: "))][-1], "shutting down")
        self.assertNotIn("host: signaling connected", got[got.index("shutting down"):])
        host = [m for m in got if m.startswith("host: ")]
        first = host.index("host: signaling connected")
        retry = [i for i, m in enumerate(host) if m.endswith("; retry in 1s")]
        self.assertTrue(retry and retry[0] > first, host)
        self.assertIn("host: signaling connected", host[retry[0] + 1:], host)
        self.assertTrue(wait_for(lambda: self.gw.events("host-disconnected")[-1:]
                                 and len(self.gw.events("host-disconnected")) >= 2),
                        "the gateway did not see the agent go")
        self.assertEqual(self.gw.stop(), 0)


    def test_survives_gateway_faults_with_the_exact_back_off_and_sends_heartbeats(self):
        practice = self.gw.info["enrollCodes"][0]["practiceId"]
        host = self.gw.admin("POST", "hosts", {"practiceId": practice})
        token = host["token"]
        cfg = os.path.join(self.root, "config.json")
        with open(cfg, "w", encoding="utf-8") as f:
            json.dump({"gateway": self.gw.address, "serverPort": 0, "practiceId": practice, "token": token,
                       "tokenEnc": "", "heartbeatUrl": ""}, f)
        # Two failed tickets (one an HTML error page), a refused upgrade, then a connection that
        # starts with garbage and messages of the wrong shape: the agent must wait 1, 2 and 4 s
        # between the attempts and then stay connected.
        self.gw.admin("PUT", "faults", {
            "http": {"/signal/ticket": {"status": 500, "body": "<html>oops</html>", "contentType": "text/html",
                                        "times": 2}},
            "upgrade": {"status": 503, "times": 1},
            "afterHello": {"action": "garbage", "times": 1},
        })
        agent = subprocess.Popen(self.command(["--config", self.native(cfg)]), env=self.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.procs.append(agent)

        self.assertTrue(wait_for(lambda: "host: ready" in self.host_log()), self.host_log())
        # The first heartbeat is due 30 s after the start.
        beats = wait_for(lambda: self.gw.admin("GET", "heartbeats?since=0"), seconds=WAIT + 30)
        self.assertTrue(beats, "no heartbeat arrived")
        beat = beats[0]
        self.assertEqual(beat["status"], 204)
        body = json.loads(beat["raw"])
        self.assertEqual(list(body), sorted(body), "keys in byte order")
        self.assertEqual(body["practiceId"], practice)
        self.assertEqual(body["tunnel"], {"online": True})
        self.assertIs(body["desktopSession"], True)
        self.assertIs(body["exited"], False)
        self.assertEqual(json.dumps(body, separators=(",", ":"), ensure_ascii=False), beat["raw"])

        os.killpg(agent.pid, signal.SIGINT)
        _, err = agent.communicate(timeout=WAIT)
        err = err.decode("utf-8")
        self.assertEqual(agent.returncode, 0, err)
        got = messages(err)
        host_lines = [m for m in got[:got.index("shutting down")] if m.startswith("host: ")]
        waits = [int(m.rsplit(" ", 1)[1].rstrip("s")) for m in host_lines if "; retry in " in m]
        self.assertEqual(waits, [1, 2, 4], host_lines)
        self.assertEqual(host_lines.count("host: signaling connected"), 1, host_lines)
        self.assertEqual(len(self.gw.events("host-connected")), 1)
        for line in got + messages(self.host_log()):
            self.assertNotIn(token, line)

    def start_enrolled_agent(self):
        """The agent with a token the gateway handed out, as an enrolled computer would have it."""
        practice = self.gw.info["enrollCodes"][0]["practiceId"]
        token = self.gw.admin("POST", "hosts", {"practiceId": practice})["token"]
        cfg = os.path.join(self.root, "config.json")
        with open(cfg, "w", encoding="utf-8") as f:
            json.dump({"gateway": self.gw.address, "serverPort": 0, "practiceId": practice, "token": token,
                       "tokenEnc": "", "heartbeatUrl": ""}, f)
        agent = self.p.start("--config", self.native(cfg))
        return agent, token

    def stop_agent(self, agent):
        status, _, err = self.p.interrupt(agent)
        self.assertEqual(status, 0, err)
        got = messages(err)
        return [m for m in got[:got.index("shutting down")] if m.startswith("host: ")]

    def test_a_redirected_ticket_is_a_failure_and_is_not_followed(self):
        # Two ticket answers redirect to the gateway's plain-HTTP trap: the agent must treat each as
        # a failed ticket (its status in the log line), wait 1 and 2 s, and never send the request,
        # token or body, to the address it was pointed at.
        self.gw.admin("PUT", "faults", {"http": {"/signal/ticket": {"redirect": True, "times": 2}}})
        agent, token = self.start_enrolled_agent()
        self.assertTrue(wait_for(lambda: "host: signaling connected" in self.host_log()), self.host_log())
        host_lines = self.stop_agent(agent)
        self.assertEqual(self.gw.admin("GET", "trapped?since=0"), [], "the agent followed the redirect")
        failures = [m for m in host_lines if "; retry in " in m]
        self.assertEqual(len(failures), 2, host_lines)
        for m in failures:
            self.assertRegex(m, r"^host: .*ticket HTTP 307: .*; retry in \ds$")
        self.assertEqual([int(m.rsplit(" ", 1)[1].rstrip("s")) for m in failures], [1, 2], host_lines)
        for line in host_lines + messages(self.host_log()):
            self.assertNotIn(token, line)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    parser.add_argument("--trust-ca")
    parser.add_argument("--node", default=shutil.which("node"))
    OPTS, rest = parser.parse_known_args()
    e2e.finish_program_arguments(parser, OPTS)
    if OPTS.wine and not OPTS.trust_ca:
        parser.error("--wine needs --trust-ca")
    if not OPTS.node:
        parser.error("node not found")
    ensure_gateway_modules()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
