#!/usr/bin/env python3
"""DLLs planted beside the download change nothing: under Wine, with Windows' load order for the
planted names (a DLL in the executable's folder before System32's), copies of wtsapi32.dll,
userenv.dll and crypt32.dll that mark their own loading lie beside a copy of the program, which
neither binds them from its import table nor loads them at run time.

A control shows that the set-up would catch it: a probe that imports wtsapi32.dll, as the program once
did, and loads userenv.dll by name with the default search, takes both planted copies.

  dll_planting_test.py --exe quelmar-veraduz-azirer.exe --wine tools/wine-run --prefix DIR \\
      --probe qva-import-probe.exe --planted DIR   (DIR/<name>/<name>.dll for each planted name)
"""
import argparse
import os
import shutil
import sys
import unittest

import e2e_support as e2e

OPTS = None
PLANTED = ("wtsapi32", "userenv", "crypt32")
PLANTED_ERROR = 0x2000AB1E  # planted_dll.c
# Wine's default prefers its own builtin DLLs; Windows takes a DLL from the executable's folder first
# unless it is a KnownDLL, and that is the order these names get here.
WINDOWS_ORDER = "mscoree,mshtml=;winemenubuilder.exe=d;" + ",".join(PLANTED) + "=n,b"
# A protected token from another machine: the agent decrypts it at start-up (crypt32, at run time)
# and stops with the config line.
FOREIGN = ('{"gateway":"g","practiceId":"p",'
           '"tokenEnc":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMw=="}')


class Planted:
    """A copy of an executable with the planted DLLs beside it."""

    def __init__(self, exe):
        opts = argparse.Namespace(**vars(OPTS))
        opts.exe = exe
        self.p = e2e.Program(opts, "Downloads")
        for name in PLANTED:
            shutil.copy2(os.path.join(OPTS.planted, name, name + ".dll"), os.path.join(self.p.dir, name + ".dll"))

    def loaded(self):
        """The planted DLLs that some process loaded. The marker's name is the module's as the loader
        spelled it (the import table's "WTSAPI32.dll"), and Windows names are caseless."""
        markers = {f.lower() for f in os.listdir(self.p.dir)}
        return sorted(n for n in PLANTED if n + ".dll.loaded" in markers)

    def run(self, *args):
        return self.p.run(*args, env={"WINEDLLOVERRIDES": WINDOWS_ORDER})

    def close(self):
        self.p.close()


class DllPlantingTest(unittest.TestCase):
    def test_the_control_takes_the_planted_copies(self):
        probe = Planted(OPTS.probe)
        try:
            status, stdout, stderr = probe.run("dynamic")
            self.assertEqual(status, 0, stderr)
            self.assertEqual(stdout.replace("\r\n", "\n"), "imported\nloaded\n")
            self.assertEqual(probe.loaded(), ["userenv", "wtsapi32"],
                             "Wine did not load a planted DLL for the probe: this set-up cannot show planting")
        finally:
            probe.close()

    def test_the_program_binds_none_at_start(self):
        program = Planted(OPTS.exe)
        try:
            status, stdout, stderr = program.run("--version")
            self.assertEqual((status, stdout, stderr), (0, "Quelmar Veraduz Azirer 0.3.21\n", ""))
            self.assertEqual(program.loaded(), [])
        finally:
            program.close()

    def test_the_program_loads_none_at_run_time(self):
        program = Planted(OPTS.exe)
        try:
            path = program.p.write_config(FOREIGN, name="foreign.json", folder=program.p.root)
            status, stdout, stderr = program.run("--config", program.p.native(path))
            self.assertEqual(status, 1)
            got = e2e.messages(stderr, wine=True)
            self.assertEqual(len(got), 1, stderr)
            self.assertIn("decrypt token: CryptUnprotectData failed: ", got[0])
            # The planted copies fail with an error number of their own (planted_dll.c), which the
            # system has no words for.
            self.assertNotIn("winapi error #%d" % PLANTED_ERROR, got[0])
            self.assertEqual(program.loaded(), [])
        finally:
            program.close()


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    e2e.add_program_arguments(parser)
    parser.add_argument("--probe", required=True, help="qva-import-probe.exe")
    parser.add_argument("--planted", required=True, help="folder with <name>/<name>.dll for each planted name")
    OPTS, rest = parser.parse_known_args()
    e2e.finish_program_arguments(parser, OPTS)
    if not OPTS.wine:
        parser.error("Windows only: needs --wine")
    OPTS.probe = os.path.abspath(OPTS.probe)
    OPTS.planted = os.path.abspath(OPTS.planted)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
