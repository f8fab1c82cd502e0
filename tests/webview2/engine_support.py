"""What the engine tier's modules share: the stand-in's broker and record,
one start of the program on the stand-in runtime, the page attached from
outside, and the checks every case ends with (the stand-in's ledger, no
browser left behind).

Run inside tests/e2e/isolated.sh (loopback only, an X server of its own),
with QM_WV2_BIN (the engine build's bin folder), QM_WIN_BIN (the shell
tests' bin folder, for the driver), QM_WINE and QM_WINEPREFIX set.
"""

import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("e2e", "win", "winshell"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))

import devtools  # noqa: E402
import test_win32_shell as shell  # noqa: E402  (the driver, the prefix, the settings file)
from wine_prefix import make_own_prefix  # noqa: E402

BIN = os.environ.get("QM_WV2_BIN", "")
EXE = "quillmere-desktop-engine.exe"
LOCAL_ORIGIN = "quillmere://localhost"
LOCAL_PAGE = LOCAL_ORIGIN + "/index.html"
# Where the stand-in serves the local scheme to its Chromium (README.md).
STAND_IN_LOCAL_PAGE = "https://localhost.quillmere.invalid/index.html"
# The engine build's normal-web start address (CMakeLists.txt).
PUBLIC_PORT = 18080
PUBLIC_ORIGIN = f"http://127.0.0.1:{PUBLIC_PORT}"

STATE = {}


def start_module():
    """The module's Wine prefix, work folder and broker."""
    if not BIN or not shell.PREFIX:
        raise unittest.SkipTest("QM_WV2_BIN and QM_WINEPREFIX are not set")
    if os.environ.get("QM_ISOLATED") != "1":
        raise unittest.SkipTest("run inside tests/e2e/isolated.sh")
    make_own_prefix(shell.PREFIX, os.environ.get("QM_WINEPREFIX_BASE", ""), shell.WINE, shell.ENV)
    work = tempfile.mkdtemp(prefix="qm-engine-")
    STATE["work"] = work
    STATE["record"] = os.path.join(work, "record.jsonl")
    return work


def start_broker():
    STATE["broker_dir"] = os.path.join(STATE["work"], "broker")
    STATE["broker"] = subprocess.Popen([sys.executable, os.path.join(HERE, "broker.py"), STATE["broker_dir"]],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(STATE["broker_dir"], "broker-port")
    if not shell.wait_until(lambda: os.path.exists(port_file), timeout=10):
        raise AssertionError("the broker did not start")
    with open(port_file) as f:
        STATE["broker_port"] = f.read().strip()
    # Wine's own services start with the first program of a session.
    shell.wine(os.path.join(shell.BIN, "qm_win_driver.exe"), "count-main", timeout=300)


def stop_broker():
    broker = STATE.get("broker")
    if broker:
        broker.send_signal(signal.SIGTERM)
        broker.wait(timeout=20)


def stray_files():
    """What the module's browsers wrote in their working folders. They wrote
    it by their own default behaviour, outside every host's hold: a download
    the stand-in let go (broker.py)."""
    if not STATE.get("broker_dir"):
        return []
    return [os.path.join(folder, name) for folder in glob.glob(os.path.join(STATE["broker_dir"], "cwd-*"))
            for name in os.listdir(folder)]


def assert_no_stray_files(found=None):
    """The module's last check, once everything else has ended."""
    stray = stray_files() if found is None else found
    if stray:
        raise AssertionError(f"a browser wrote files outside the host's hold: {stray}")


def read_record():
    """Every entry the stand-in wrote so far, each with its place in the
    record ("line"): the programs' own sequence numbers start again in
    each process."""
    if not os.path.exists(STATE["record"]):
        return []
    with open(STATE["record"]) as f:
        entries = [json.loads(line) for line in f if line.strip()]
    for place, entry in enumerate(entries):
        entry["line"] = place
    return entries


def mark():
    """Where the record ends now: what comes later is `after(mark)`."""
    return len(read_record())


def after(place, entries=None):
    return [e for e in (entries if entries is not None else read_record()) if e["line"] >= place]


def events(name, entries=None):
    return [e for e in (entries if entries is not None else read_record()) if e["event"] == name]


def browsers():
    """Every Chromium the broker started: pid, profile, argv, token."""
    path = os.path.join(STATE["broker_dir"], "browsers.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def process_tree(root):
    """root and every process below it (Chromium's renderers, network and
    GPU processes), by their parent in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # pid (comm) state ppid ...: comm may hold spaces.
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    tree, grown = {root}, True
    while grown:
        below = {pid for pid, parent in parents.items() if parent in tree} - tree
        grown = bool(below)
        tree |= below
    return tree


def internet_sockets(pids):
    """The TCP and UDP sockets those processes hold, as
    (protocol, local address, local port, remote address, remote port, state)
    from /proc/net: IPv4 and IPv6, this namespace's."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass  # ended meanwhile

    def address(text):
        host, port = text.split(":")
        raw = bytes.fromhex(host)
        if len(raw) == 4:
            shown = ".".join(str(b) for b in reversed(raw))
        else:  # four little-endian words
            words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
            shown = socket.inet_ntop(socket.AF_INET6, words)
        return shown, int(port, 16)

    found = []
    for protocol in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/net/{protocol}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    found.append((protocol, *address(fields[1]), *address(fields[2]), fields[3]))
    return found


def profile(mode):
    return os.path.join(shell.user_folder("Local"), "profile-tor" if mode else "profile-web")


class Program:
    """One start of the engine build on the stand-in, ended in tear-down."""

    def __init__(self, test, mode, env=None):
        shell.set_mode(mode)
        extra = {"QM_WV2_BROKER": STATE["broker_port"], "QM_WV2_RECORD": windows_path(STATE["record"])}
        self.started = time.monotonic()
        self.proc = subprocess.Popen([shell.WINE, os.path.join(BIN, EXE)], env=dict(shell.ENV, **extra, **(env or {})),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stderr = None
        test.addCleanup(self.end)

    def quit(self, timeout=30):
        """Quit from the tray (as soon as the tray is there); the exit status."""
        if not shell.wait_until(lambda: shell.drive("tray-choose", "Quit", check=False).returncode == 0,
                                timeout=30, step=0.2):
            raise AssertionError("the tray's Quit could not be chosen")
        return self.wait(timeout)

    def wait(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        if self.stderr is None:
            self.stderr = self.proc.stderr.read()
        return status

    def end(self):
        if self.proc.poll() is None:
            # A fatal message box holds the program: say what it said.
            box = shell.drive("message-box", "500", check=False)
            if box.returncode == 0:
                print(f"\nengine: the program showed a message box: {box.stdout.strip()}", file=sys.stderr)
            shell.drive("tray-choose", "Quit", check=False)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def page(mode, url_prefix, timeout=60):
    """The program's page in the stand-in's Chromium, attached from outside."""
    port_file = os.path.join(profile(mode), "devtools-port")

    def find():
        try:
            with open(port_file) as f:
                return devtools.attach(int(f.read().strip()), url_prefix)
        except (OSError, ValueError, ConnectionError):
            return None
    found = shell.wait_until(find, timeout=timeout, step=0.25)
    if not found:
        raise AssertionError(f"no page at {url_prefix} (record: {read_record()[-5:]})")
    return found


class EngineCase(unittest.TestCase):
    """Each case starts with an empty record and ends with every program
    gone, its ledger clean and no browser of the stand-in left."""

    def setUp(self):
        if os.path.exists(STATE["record"]):
            os.remove(STATE["record"])
        self.known_browsers = len(browsers())
        # Registered first, so it runs last: after every Program has ended.
        self.addCleanup(self.check_end)

    def check_end(self):
        if shell.drive("count-main").stdout.strip() != "0":
            shell.drive("tray-choose", "Quit", check=False)
            shell.drive("wait-gone", check=False)
        self.assert_ledgers_clean()
        self.assert_no_browser_left()

    def wait_record(self, predicate, timeout=60, what="the record entry", since=0):
        found = shell.wait_until(lambda: [e for e in after(since) if predicate(e)], timeout=timeout, step=0.2)
        if not found:
            self.fail(f"no {what}; the record ends with {read_record()[-8:]}")
        return found

    def assert_ledgers_clean(self):
        """The stand-in's ledger, which each program using it writes as it
        ends: no object of the stand-in still referenced, every string it
        handed out freed once."""
        entries = read_record()
        programs = {e["pid"] for e in entries if e["event"] == "environment"}
        ledgers = shell.wait_until(lambda: {e["pid"]: e for e in events("ledger") if e["pid"] in programs}
                                   if len({e["pid"] for e in events("ledger")} & programs) == len(programs)
                                   else None, timeout=20, step=0.2)
        self.assertTrue(ledgers, f"a program wrote no ledger: {events('ledger')} of {programs}")
        for pid, ledger in ledgers.items():
            self.assertEqual((ledger["live"], ledger["strings_unfreed"], ledger["double_frees"]), ({}, 0, 0),
                             f"the ledger of program {pid}: {ledger}")

    def assert_no_browser_left(self, timeout=20):
        started = browsers()[self.known_browsers:]
        left = shell.wait_until(lambda: not [b for b in started if alive(b["pid"])], timeout=timeout, step=0.2)
        self.assertTrue(left, f"a browser outlived the case: {[b['pid'] for b in started if alive(b['pid'])]}")
