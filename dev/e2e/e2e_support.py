"""The program under test for the end-to-end scripts, in one place: copied into a folder of its own and
run natively or under Wine with the test environment; also waiting for a condition and reading the
logger's lines. The Python scripts import it; the Node ones (program.mjs) run it as a command:

  import e2e_support as e2e
  opts = e2e.parse_args(parser)              # adds --exe, --wine, --prefix
  program = e2e.Program(opts, "Quelmar Veraduz Azirer \u00e9t\u00e9")
  status, stdout, stderr = program.run("--version")

  e2e_support.py copy EXE FOLDER             makes FOLDER if need be, copies EXE into it, prints the copy
  e2e_support.py run [--wine WINE_RUN --prefix DIR] [--stand-ins DIR] -- PROGRAM [ARGS...]
                                             becomes PROGRAM (same process), run natively or under Wine
  e2e_support.py wine-server start --netns NS --wine WINE_RUN --prefix DIR --folder DIR [--display]
                                             a Wine prefix and server of their own inside NS (below);
                                             prints {"prefix", "display", "xvfb"} as JSON
  e2e_support.py wine-server stop --prefix DIR [--xvfb PID]
                                             ends them and removes the prefix
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# One line of the logger: the local time, the program's name, the message.
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} quelmar-veraduz-azirer: (.*)$")
# Wine now and then reports trouble of its own with its server as a process ends.
WINE_NOISE = re.compile(r"^wine client error:[0-9a-f]+: ")
# Lines of the agent's background tasks: the signaling loop and the heartbeat.
TASK_PREFIXES = ("host: ", "heartbeat: ")
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy")
WAIT = 60  # seconds, the most any single step may take


def add_program_arguments(parser):
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", help="tools/wine-run: run the Windows executable under Wine")
    parser.add_argument("--prefix", help="the Wine prefix for --wine")


def finish_program_arguments(parser, opts):
    opts.exe = os.path.abspath(opts.exe)
    if opts.wine and not opts.prefix:
        parser.error("--wine needs --prefix")
    return opts


def wait_for(predicate, seconds=WAIT, interval=0.1):
    """The first true value of predicate within seconds, else None."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def messages(text, wine=False, tasks=True):
    """The messages of log lines, checking that every line has the logger's exact form. With wine,
    Wine's own complaints about its server are left out; without tasks, so are the lines of the
    agent's background tasks."""
    out = []
    for line in text.split("\n")[:-1]:
        m = LINE.match(line)
        if not m:
            if wine and WINE_NOISE.match(line):
                continue
            raise AssertionError("not a log line: %r" % line)
        if tasks or not m.group(1).startswith(TASK_PREFIXES):
            out.append(m.group(1))
    return out


def copy_program(exe, folder):
    """The program copied into folder (made if missing), with its name: the copy's path."""
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(exe))
    shutil.copy2(exe, copy)
    return copy


def native_path(path, wine):
    """A path as the program sees it."""
    return "Z:" + path.replace("/", "\\") if wine else path


def program_env(devdir, wine, extra=None):
    """The environment a program under test runs in: no proxy and no connect-config override of the
    developer's, the stand-ins folder of this run, and a quiet Wine."""
    env = dict(os.environ)
    env.pop("QUELMAR_CONNECT_CONFIG", None)
    for k in PROXY_VARIABLES:
        env.pop(k, None)
    if devdir:
        env["QUELMAR_DEV_DIR"] = devdir
    if wine:
        env["WINEDEBUG"] = "-all"
    env.update(extra or {})
    return env


def program_command(exe, args, wine=None, prefix=None):
    """The command line that runs exe natively, or under Wine in prefix with tools/wine-run."""
    if wine:
        return [wine, "--prefix", prefix, exe] + list(args)
    return [exe] + list(args)


class Program:
    """One copy of the executable in a folder named `folder` under a fresh temporary root, with its
    own stand-ins folder, and the runner for it (natively, or under Wine with Windows paths)."""

    def __init__(self, opts, folder, root_prefix="qva e2e "):
        self.opts = opts
        self.root = tempfile.mkdtemp(prefix=root_prefix)
        self.dir = os.path.join(self.root, folder)
        self.exe = copy_program(opts.exe, self.dir)
        self.devdir = os.path.join(self.root, "stand-ins")
        self.procs = []
        self.extra_env = {}  # for every run, e.g. the gateway's CA for Go on Linux

    @property
    def wine(self):
        return bool(self.opts.wine)

    def native(self, path):
        """A path as the program sees it."""
        return native_path(path, self.wine)

    def env(self, extra=None):
        return program_env(self.devdir, self.wine, {**self.extra_env, **(extra or {})})

    def command(self, args, exe=None):
        return program_command(exe or self.exe, args, self.opts.wine, self.opts.prefix)

    def run(self, *args, env=None, timeout=WAIT, exe=None):
        """Runs to the end: (status, standard output, standard error), both decoded as UTF-8."""
        p = subprocess.run(self.command(args, exe), env=self.env(env), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")

    def start(self, *args, env=None):
        """Starts in a process group of its own, which close() ends."""
        p = subprocess.Popen(self.command(args), env=self.env(env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        self.procs.append(p)
        return p

    def interrupt(self, proc, timeout=WAIT):
        """Asks a started program to stop as a console interrupt would: (status, stdout, stderr)."""
        # Under Wine an interrupt that lands before the program has set up its console handler is
        # lost (on a busy machine start-up can take seconds): repeat it until the program ends.
        deadline = time.monotonic() + timeout
        while True:
            os.killpg(proc.pid, signal.SIGINT)
            try:
                out, err = proc.communicate(timeout=min(5, max(0.1, deadline - time.monotonic())))
                return proc.returncode, out.decode("utf-8"), err.decode("utf-8")
            except subprocess.TimeoutExpired:
                if time.monotonic() >= deadline:
                    raise

    def host_log(self):
        """The agent's log file, or "" while there is none."""
        try:
            with open(os.path.join(self.dir, "logs", "host.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def write_config(self, text, name="config.json", folder=None):
        path = os.path.join(folder or self.dir, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def own_display(launcher=()):
    """An Xvfb for this run, started through launcher (such as ip netns exec NS): (process, display name)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen([*launcher, "Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    return xvfb, ":" + number


WINESERVER = "/usr/lib/wine/wineserver"


def namespace_wine(netns, wine_run, source, folder, display):
    """A Wine prefix and server of their own for programs run inside network namespace netns (the network
    lab's office): (prefix, display or None, Xvfb's pid or None).

    Under Wine a program's sockets are made by the prefix's wineserver, in the namespace that server
    started in, and one server serves every program of its prefix: a shared prefix's server may already
    run elsewhere, and ending it would end other runs' programs. So the prefix is a copy of source (or,
    without a ready one, made here by wine_run), and its server, the services Wine starts with it and
    the X server they draw on all start inside netns. wine_server_stop() ends them."""
    prefix = os.path.join(folder, "wine-prefix")
    in_ns = ["ip", "netns", "exec", netns]
    xvfb, name = None, None
    if display:
        xvfb, name = own_display(in_ns)
    env = program_env(None, True, {"WINEPREFIX": prefix, **({"DISPLAY": name} if name else {})})
    # Output to nowhere: the server and Wine's background programs would hold a pipe open for ever.
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    try:
        if source and os.path.isfile(os.path.join(source, ".qva-ready")):
            subprocess.run(["cp", "-a", "--reflink=auto", source, prefix], check=True)
        # Persistent, so that it never ends between two programs and starts again somewhere else.
        # A prefix that was not copied is made by the first program (wine_run makes it on first use).
        if os.path.isdir(prefix):
            subprocess.run(in_ns + [WINESERVER, "-p"], env=env, check=True, **quiet)
        # The first program starts Wine's background programs (services, devices), which keep its output
        # open: here that output goes nowhere, not into the pipe of whoever runs the next program.
        subprocess.run(in_ns + [wine_run, "--prefix", prefix, "cmd", "/c", "exit"], env=env, check=True, **quiet)
        subprocess.run(in_ns + [WINESERVER, "-p"], env=env, check=False, **quiet)
        servers = wine_servers(prefix)
        if not servers:
            raise RuntimeError("its server is not running")
        want = os.stat(os.path.join("/run/netns", netns)).st_ino
        for pid in servers:
            if os.stat("/proc/%d/ns/net" % pid).st_ino != want:
                raise RuntimeError("its server (pid %d) runs in another network namespace" % pid)
    except (OSError, subprocess.CalledProcessError, RuntimeError) as err:
        wine_server_stop(prefix, xvfb.pid if xvfb else None)
        raise RuntimeError("no Wine server in namespace %s: %s" % (netns, err))
    return prefix, name, xvfb.pid if xvfb else None


def wine_servers(prefix):
    """The pids of the wineservers of prefix."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue  # gone meanwhile
    return pids


def wine_server_stop(prefix, xvfb_pid=None):
    """Ends the prefix's server and every Wine program of it, then the X server, and removes the prefix."""
    env = program_env(None, True, {"WINEPREFIX": prefix})
    if os.path.isdir(prefix):
        try:
            subprocess.run([WINESERVER, "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=WAIT)
        except subprocess.TimeoutExpired:
            pass
    if xvfb_pid:
        try:
            os.kill(xvfb_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    shutil.rmtree(prefix, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(prog="e2e_support.py", description="the program under test, for scripts in other languages")
    sub = parser.add_subparsers(dest="action", required=True)
    copy = sub.add_parser("copy", help="copies EXE into FOLDER and prints the copy's path")
    copy.add_argument("exe")
    copy.add_argument("folder")
    run = sub.add_parser("run", help="becomes PROGRAM, run natively or under Wine with the test environment")
    run.add_argument("--wine", help="tools/wine-run: run PROGRAM under Wine")
    run.add_argument("--prefix", help="the Wine prefix for --wine")
    run.add_argument("--stand-ins", help="the development build's stand-ins folder for this run")
    run.add_argument("command", nargs=argparse.REMAINDER, help="-- PROGRAM [ARGS...]")
    server = sub.add_parser("wine-server", help="a Wine prefix and server of their own inside a network namespace")
    server.add_argument("verb", choices=("start", "stop"))
    server.add_argument("--netns", help="start: the namespace")
    server.add_argument("--wine", help="start: tools/wine-run, to make the prefix when there is none to copy")
    server.add_argument("--prefix", required=True, help="start: the prefix to copy; stop: the copy")
    server.add_argument("--folder", help="start: where the copy goes")
    server.add_argument("--display", action="store_true", help="start: an X server of their own too")
    server.add_argument("--xvfb", type=int, help="stop: that X server's pid")
    opts = parser.parse_args(argv)
    if opts.action == "wine-server":
        if opts.verb == "stop":
            wine_server_stop(opts.prefix, opts.xvfb)
            return 0
        if not (opts.netns and opts.wine and opts.folder):
            parser.error("wine-server start needs --netns, --wine and --folder")
        try:
            prefix, display, xvfb = namespace_wine(opts.netns, opts.wine, opts.prefix, opts.folder, opts.display)
        except RuntimeError as err:
            print("e2e_support.py: %s" % err, file=sys.stderr)
            return 1
        print(json.dumps({"prefix": prefix, "display": display, "xvfb": xvfb}))
        return 0
    if opts.action == "copy":
        print(copy_program(os.path.abspath(opts.exe), opts.folder))
        return 0
    command = opts.command[1:] if opts.command[:1] == ["--"] else opts.command
    if not command:
        parser.error("run needs -- PROGRAM")
    if opts.wine and not opts.prefix:
        parser.error("--wine needs --prefix")
    cmd = program_command(command[0], command[1:], opts.wine, opts.prefix)
    # The same process becomes the program, so that its caller's signals and process group reach it.
    os.execvpe(cmd[0], cmd, program_env(opts.stand_ins, bool(opts.wine)))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
