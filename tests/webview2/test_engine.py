"""The program's WebView2 host run end to end under Wine, on the stand-in
runtime (WebView2Loader.dll of this folder over a real Chromium, see
README.md), with the real tor.exe on the private Tor network.

Run inside tests/e2e/isolated.sh (loopback only, an X server of its own),
with QM_WV2_BIN (the engine build's bin folder), QM_WIN_BIN (the shell
tests' bin folder, for the driver), QM_WINE and QM_WINEPREFIX set.
"""

import json
import os
import signal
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
from tornet import PAGE_HEADING, Network  # noqa: E402
from wine_prefix import make_own_prefix  # noqa: E402

BIN = os.environ.get("QM_WV2_BIN", "")
EXE = "quillmere-desktop-engine.exe"
LOCAL_ORIGIN = "quillmere://localhost"
LOCAL_PAGE = LOCAL_ORIGIN + "/index.html"

STATE = {}


def record_path():
    return STATE["record"]


def read_record():
    """Every entry the stand-in wrote so far."""
    if not os.path.exists(record_path()):
        return []
    with open(record_path()) as f:
        return [json.loads(line) for line in f if line.strip()]


def events(name, entries=None):
    return [e for e in (entries if entries is not None else read_record()) if e["event"] == name]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def tor_data():
    return os.path.join(shell.user_folder("Local"), "tor-data")


def profile(mode):
    return os.path.join(shell.user_folder("Local"), "profile-tor" if mode else "profile-web")


def setUpModule():
    if not BIN or not shell.PREFIX:
        raise unittest.SkipTest("QM_WV2_BIN and QM_WINEPREFIX are not set")
    if os.environ.get("QM_ISOLATED") != "1":
        raise unittest.SkipTest("run inside tests/e2e/isolated.sh")
    make_own_prefix(shell.PREFIX, os.environ.get("QM_WINEPREFIX_BASE", ""), shell.WINE, shell.ENV)
    work = tempfile.mkdtemp(prefix="qm-engine-")
    STATE["work"] = work
    STATE["record"] = os.path.join(work, "record.jsonl")
    # The private network first: its Tors are confined by the harness.
    STATE["net"] = Network(os.path.join(work, "net")).start()
    STATE["net"].wait_ready(180)
    STATE["broker_dir"] = os.path.join(work, "broker")
    STATE["broker"] = subprocess.Popen([sys.executable, os.path.join(HERE, "broker.py"), STATE["broker_dir"]],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(STATE["broker_dir"], "broker-port")
    if not shell.wait_until(lambda: os.path.exists(port_file), timeout=10):
        raise AssertionError("the broker did not start")
    with open(port_file) as f:
        STATE["broker_port"] = f.read().strip()
    # The program's Tor joins the private network.
    os.makedirs(tor_data(), exist_ok=True)
    with open(os.path.join(tor_data(), "torrc"), "w") as f:
        f.write(STATE["net"].client_torrc())
    # Wine's own services start with the first program of a session.
    shell.wine(os.path.join(shell.BIN, "qm_win_driver.exe"), "count-main", timeout=300)


def tearDownModule():
    broker = STATE.get("broker")
    if broker:
        broker.send_signal(signal.SIGTERM)
        broker.wait(timeout=20)
    if STATE.get("net"):
        STATE["net"].stop()


class Program:
    """One start of the engine build on the stand-in, ended in tear-down."""

    def __init__(self, test, mode, env=None):
        shell.set_mode(mode)
        extra = {"QM_WV2_BROKER": STATE["broker_port"], "QM_WV2_RECORD": windows_path(record_path())}
        self.started = time.monotonic()
        self.proc = subprocess.Popen([shell.WINE, os.path.join(BIN, EXE)], env=dict(shell.ENV, **extra, **(env or {})),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.end)

    def end(self):
        if self.proc.poll() is None:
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


class EngineTest(unittest.TestCase):
    def setUp(self):
        if os.path.exists(record_path()):
            os.remove(record_path())

    def tearDown(self):
        if shell.drive("count-main").stdout.strip() != "0":
            shell.drive("tray-choose", "Quit", check=False)
            shell.drive("wait-gone", check=False)

    def wait_record(self, predicate, timeout=60, what="the record entry"):
        found = shell.wait_until(lambda: [e for e in read_record() if predicate(e)], timeout=timeout, step=0.2)
        if not found:
            self.fail(f"no {what}; the record ends with {read_record()[-8:]}")
        return found

    def test_tor_mode_connecting_page_then_the_onion_page(self):
        net = STATE["net"]
        program = Program(self, True)
        # The real connecting page, served through the local scheme, asks
        # the program for Tor's progress through the bridge.
        self.wait_record(lambda e: e["event"] == "web-message" and "tor_status" in e["message"]
                         and e["source"].startswith(LOCAL_ORIGIN + "/"), what="tor_status call from the local page")
        onion = net.onion_url()
        done = self.wait_record(lambda e: e["event"] == "navigation-completed" and e["success"]
                                and e["source"] == onion, timeout=180, what="the onion page")
        elapsed = time.monotonic() - program.started
        seen = net.web.wait_for(lambda r: r.path == "/app", timeout=5)
        self.assertIsNotNone(seen)
        self.assertEqual(seen.header("Host"), net.onion_host)
        view = page(True, onion)
        try:
            self.assertIn(PAGE_HEADING, view.evaluate("document.body.innerText"))
        finally:
            view.close()
        # The page heard Tor's progress rise through the bridge. The program
        # leaves at 100 % on its own, so the page's last poll may be earlier.
        replies = [json.loads(e["json"]) for e in events("post-message")]
        values = [json.loads(r["value"]) for r in replies if r.get("ok") and "value" in r]
        progress = [v["progress"] for v in values if isinstance(v, dict) and "progress" in v]
        self.assertEqual(progress, sorted(progress), progress)
        self.assertGreater(len(set(progress)), 1, progress)
        # Between the polls, the program told the page Tor's steps as web
        # messages {event, value} (those after the page was up), only while
        # it showed the local page: none went to the onion page.
        told = [(json.loads(e["json"]), e["delivered_to"]) for e in events("post-message")
                if "event" in json.loads(e["json"])]
        self.assertEqual([to for _m, to in told if not to.startswith(LOCAL_ORIGIN + "/")], [], told)
        told_progress = [json.loads(m["value"])["progress"] for m, _to in told if m["event"] == "tor_status"]
        self.assertEqual(told_progress, sorted(told_progress), told_progress)
        self.assertTrue(told_progress, told)
        print(f"\nengine: exec to the onion page {elapsed:.1f} s; steps told {told_progress}", file=sys.stderr)
        del done


if __name__ == "__main__":
    unittest.main()
