#!/usr/bin/env python3
"""The program as a user meets it: command line, exit statuses, the agent's start-up and its logs.

Runs the real executable, copied into a folder whose name has blanks and non-ASCII letters:
  agent_cli_test.py --exe PATH [--wine WINE_RUN --prefix WINEPREFIX]
With --wine, the Windows executable runs under Wine and paths are handed to it in Windows form.
"""
import argparse
import os
import re
import sys
import time
import unittest

import e2e_support as e2e

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "0.3.21"
ALREADY = ("another Quelmar Connect host is already running on this computer; nothing to do. "
           "The Windows service starts it at boot -- this copy is not needed.")
NOT_WATCHED = ("agent: no --desktop given, so the input desktop is not watched; Ctrl+Alt+Delete and the "
               "lock screen will not be visible from a viewer")
OPTS = None


def messages(text, tasks=False):
    """The messages of log lines in the logger's exact form. Lines of the agent's background tasks
    (which here try a gateway that is not there) are left out unless asked for."""
    return e2e.messages(text, wine=bool(OPTS.wine), tasks=tasks)


def Program():
    """One copy of the executable in a folder whose name has blanks and non-ASCII letters."""
    return e2e.Program(OPTS, "Quelmar Veraduz Azirer \u00e9t\u00e9")


VALID = '{"gateway":"gw.example:8443","serverPort":0,"practiceId":"practice-\u00e9 1","token":"secret-token-7f3a"}'


wait_for = e2e.wait_for


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        with open(os.path.join(HERE, "usage.golden"), encoding="utf-8") as f:
            self.usage = f.read()

    def tearDown(self):
        self.p.close()

    def test_version_and_help_print_exactly_and_succeed(self):
        for args, out in [(["--version"], "Quelmar Veraduz Azirer %s\n" % VERSION),
                          (["-v", "ignored"], "Quelmar Veraduz Azirer %s\n" % VERSION),
                          (["--help"], self.usage), (["-h"], self.usage), (["/?"], self.usage)]:
            with self.subTest(args=args):
                status, stdout, stderr = self.p.run(*args)
                self.assertEqual(status, 0)
                self.assertEqual(stdout, out)
                self.assertEqual(stderr, "")

    def test_version_anywhere_else_runs_the_agent(self):
        missing = self.p.native(os.path.join(self.p.root, "none.json"))
        status, stdout, stderr = self.p.run("--config", missing, "--version")
        self.assertEqual(status, 1)
        self.assertEqual(stdout, "")
        self.assertIn("not enrolled: no config at " + missing + "\n", stderr)

    def test_not_enrolled_shows_the_usage_and_fails(self):
        missing = self.p.native(os.path.join(self.p.root, "none.json"))
        status, stdout, stderr = self.p.run("--config", missing)
        self.assertEqual(status, 1)
        head, sep, tail = stderr.partition("\n\n")
        self.assertEqual(messages(head + "\n"), ["not enrolled: no config at " + missing])
        self.assertEqual(tail, self.usage)
        self.assertIn("not enrolled: no config at " + missing, self.p.host_log())

    def test_config_path_from_the_environment_and_beside_the_executable(self):
        env_cfg = self.p.write_config('{"gateway":"g"}', folder=self.p.root, name="from env.json")
        # An unrelated argument makes it the agent; without any it would be setup.
        status, _, stderr = self.p.run("unused", env={"QUELMAR_CONNECT_CONFIG": self.p.native(env_cfg)})
        self.assertEqual(status, 1)
        self.assertEqual(messages(stderr), ["config (%s): config missing gateway/practiceId/token" % self.p.native(env_cfg)])
        # An empty --config replaces the environment variable and leads to the file beside the executable.
        beside = self.p.native(os.path.join(self.p.dir, "config.json"))
        status, _, stderr = self.p.run("--config", "", env={"QUELMAR_CONNECT_CONFIG": self.p.native(env_cfg)})
        self.assertEqual(status, 1)
        self.assertIn("not enrolled: no config at " + beside + "\n", stderr)

    def test_bad_config_files_end_with_the_config_line(self):
        cases = {
            "incomplete": ('{"gateway":"g","practiceId":"p","token":""}', "config missing gateway/practiceId/token"),
            "truncated": ('{"gateway":"g","practiceId":"p",', None),
            "wrong type": ('{"gateway":"g","practiceId":7,"token":"t"}', None),
            "not UTF-8": (b'{"gateway":"g\xff","practiceId":"p","token":"t"}', None),
            "bad tokenEnc": ('{"gateway":"g","practiceId":"p","tokenEnc":"@@@@"}', "decrypt token: illegal base64 data at input byte 0"),
            "foreign tokenEnc": ('{"gateway":"g","practiceId":"p","tokenEnc":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMw=="}',
                                 "decrypt token: CryptUnprotectData failed: "),
        }
        for name, (text, error) in cases.items():
            with self.subTest(name):
                path = os.path.join(self.p.root, name + ".json")
                with open(path, "wb") as f:
                    f.write(text if isinstance(text, bytes) else text.encode())
                status, stdout, stderr = self.p.run("--config", self.p.native(path))
                self.assertEqual(status, 1)
                self.assertEqual(stdout, "")
                got = messages(stderr)
                self.assertEqual(len(got), 1, stderr)
                prefix = "config (%s): " % self.p.native(path)
                self.assertTrue(got[0].startswith(prefix), got[0])
                if error:
                    self.assertTrue(got[0][len(prefix):].startswith(error), got[0])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), text if isinstance(text, bytes) else text.encode(), "file untouched")

    def test_double_click_sets_up_without_config_and_runs_the_agent_with_one(self):
        # The Windows program really sets up (dev/e2e/setup_wine_test.py runs that in a prefix of its own).
        if not OPTS.wine:
            status, _, stderr = self.p.run(env={"QUELMAR_CONNECT_CONFIG": self.p.native(os.path.join(self.p.root, "x.json"))})
            self.assertEqual(status, 1)
            self.assertEqual(messages(stderr), ["setup: not available in this build yet"])
        self.p.write_config('{"gateway":"g"}')
        status, _, stderr = self.p.run()
        self.assertEqual(status, 1)
        self.assertEqual(messages(stderr), ["config (%s): config missing gateway/practiceId/token"
                                            % self.p.native(os.path.join(self.p.dir, "config.json"))])

    def test_modes_of_the_windows_program_alone_fail_with_one_line_on_linux(self):
        # Under Wine dev/e2e/tray_test.py runs --start, and dev/e2e/setup_wine_test.py the setup modes.
        if OPTS.wine:
            self.skipTest("the Windows program has these modes")
        for args, word in [(["--setup"], "setup"), (["--move"], "setup"), (["--install", "--gateway", "g"], "install"),
                           (["--ask-permission", "on"], "ask-permission"), (["--uninstall", "--quiet"], "uninstall"),
                           (["--start"], "start")]:
            with self.subTest(args=args):
                status, stdout, stderr = self.p.run(*args)
                self.assertEqual(status, 1)
                self.assertEqual(stdout, "")
                self.assertEqual(messages(stderr), [word + ": not available in this build yet"])

    def test_service_without_a_config_fails_with_one_line(self):
        # dev/e2e/service_test.py runs the service itself.
        cfg = self.p.native(os.path.join(self.p.root, "none.json"))
        status, stdout, stderr = self.p.run("--service", "--config", cfg)
        self.assertEqual(status, 1)
        self.assertEqual(stdout, "")
        got = messages(stderr)
        self.assertEqual(len(got), 1, stderr)
        self.assertTrue(got[0].startswith("service: config (%s): " % cfg), got[0])

    def test_enroll_against_an_unreachable_gateway_fails_and_writes_nothing(self):
        cfg = os.path.join(self.p.root, "enrolled.json")
        status, stdout, stderr = self.p.run("--enroll", "--gateway", "127.0.0.1:1", "--code", "KVRA-0000-0000",
                                            "--config", self.p.native(cfg))
        self.assertEqual(status, 1)
        got = messages(stderr)
        self.assertEqual(len(got), 1, stderr)
        self.assertTrue(got[0].startswith("enroll: "), got[0])
        self.assertFalse(os.path.exists(cfg))


class AgentTest(unittest.TestCase):
    def setUp(self):
        self.p = Program()
        self.cfg = self.p.native(self.p.write_config(VALID))

    def tearDown(self):
        self.p.close()

    def stop(self, proc):
        """Asks the agent to stop as a console interrupt would."""
        return self.p.interrupt(proc)

    def test_agent_starts_logs_to_both_places_refuses_a_second_copy_and_stops(self):
        first = self.p.start("--config", self.cfg)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.p.dir, "logs", "host.log"))
                                 and NOT_WATCHED in self.p.host_log()), "agent did not start")

        status, _, stderr = self.p.run("--config", self.cfg)
        self.assertEqual(status, 0)
        second = messages(stderr)
        self.assertEqual(second[-1], ALREADY)

        status, _, stderr = self.stop(first)
        self.assertEqual(status, 0)
        got = messages(stderr)
        self.assertEqual(got[0], 'v%s starting for practice "practice-\u00e9 1" via gw.example:8443' % VERSION)
        self.assertTrue(re.fullmatch(r"display 1: \d+x\d+ at \(-?\d+,-?\d+\)", got[1]), got[1])
        click = [i for i, m in enumerate(got) if m.startswith("click area: ")]
        self.assertEqual(len(click), 1)
        self.assertEqual(got[click[0] + 1], NOT_WATCHED)
        self.assertEqual(got[-1], "shutting down")
        # The signaling loop tried the (absent) gateway and will retry; the token shows nowhere.
        tasks = [m for m in messages(stderr, tasks=True) if m.startswith("host: ")]
        self.assertTrue(any(m.endswith("; retry in 1s") for m in tasks), tasks)
        self.assertNotIn("secret-token-7f3a", stderr + self.p.host_log())
        # The file has the same lines; the second copy appended its own lines to the same file meanwhile.
        in_file = messages(self.p.host_log())
        rest = iter(in_file)
        self.assertTrue(all(m in rest for m in got), "every line of standard error is in the file, in order")
        self.assertEqual(in_file[-2:], [ALREADY, "shutting down"])

    def test_agent_with_desktop_and_prelogon(self):
        # The desktop that has the input (the stand-in's and Wine's "Default"), so the agent stays.
        proc = self.p.start("--prelogon", "--config", self.cfg, "--desktop", "Default")
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.p.dir, "logs", "host.log"))
                                 and "ours is" in self.p.host_log()))
        status, _, stderr = self.stop(proc)
        self.assertEqual(status, 0)
        got = messages(stderr)
        self.assertIn('agent: watching the input desktop; ours is "Default"', got)
        self.assertEqual(got[-1], "shutting down")

    def test_unwritable_log_folder_leaves_standard_error_only(self):
        with open(os.path.join(self.p.dir, "logs"), "w") as f:
            f.write("a file where the folder should be")
        proc = self.p.start("--config", self.cfg)
        time.sleep(1)
        self.assertIsNone(proc.poll())
        status, _, stderr = self.stop(proc)
        self.assertEqual(status, 0)
        got = messages(stderr)
        self.assertTrue(got[0].startswith("v%s starting" % VERSION))
        self.assertEqual(got[-1], "shutting down")

    def test_the_log_rotates_at_its_cap_across_restarts(self):
        os.makedirs(os.path.join(self.p.dir, "logs"))
        log = os.path.join(self.p.dir, "logs", "host.log")
        with open(log, "w") as f:
            f.write("x" * 5242880)
        status, _, _ = self.p.run("--config", self.p.native(os.path.join(self.p.root, "none.json")))
        self.assertEqual(status, 1)
        self.assertEqual(os.path.getsize(log + ".1"), 5242880)
        self.assertIn("not enrolled", self.p.host_log())


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    OPTS, rest = parser.parse_known_args()
    e2e.finish_program_arguments(parser, OPTS)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
