"""The command bridge's rule in a real web view: only the program's own local
page reaches the commands. A remote page, a remote frame inside the local
page and a sandboxed frame of opaque origin are all turned away, and none of
them can switch the mode.

QM_BINARY is qm_bridge_app: the program with fixtures/bridge/local_page.html.in
as its local page, and a SOCKS stand-in for Tor (fixtures/bridge/
fake_socks_tor.py) that relays to loopback only, so the frames load from the
test's server through the web view's proxy."""

import contextlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from support.probe import probe
from support.app import (PUBLIC_PORT, end_process, Program, PublicServer, pids_running_from, pixel, require_isolation, wait_until,
                         window_geometry)

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_TOR = os.path.join(HERE, "fixtures", "bridge", "fake_socks_tor.py")

# Every probe reports each outcome to the test's server (support/probe.py).
REPORT_BASE = f"http://127.0.0.1:{PUBLIC_PORT}"

# The web service's page, as a hostile one would try it.
REMOTE_APP = """<!doctype html><meta charset="utf-8"><title>Remote probe</title><h1>Remote probe</h1>
<script>""" + probe("remote", REPORT_BASE) + """
report('bridge', 'present', typeof window.__QUILLMERE_BRIDGE__);
attempt('switch_mode', () => window.__QUILLMERE_BRIDGE__.invoke('switch_mode', { tor: true }));
attempt('tor_status', () => window.__QUILLMERE_BRIDGE__.invoke('tor_status', {}));
// The message handlers themselves, with the local origin written in by hand.
const handlers = window.webkit && window.webkit.messageHandlers;
report('webkit', 'seen', typeof window.webkit);
report('handlers', 'seen', handlers ? Object.getOwnPropertyNames(handlers).join(',') : 'absent');
attempt('raw_handler', () => handlers.quillmere.postMessage(
  { command: 'switch_mode', args: '{"tor":true}', origin: 'quillmere://localhost' }));
// The bridge's own DOM event, sent with a forged origin.
document.addEventListener('quillmere-bridge-reply', (event) => {
  const answer = JSON.parse(event.detail);
  if (answer.id === 999) report('forged_event', answer.ok ? 'resolved' : 'rejected', answer.error || answer.value);
});
document.dispatchEvent(new CustomEvent('quillmere-bridge-call', { detail: JSON.stringify({ id: 999,
  request: JSON.stringify({ command: 'switch_mode', args: '{"tor":true}', origin: 'quillmere://localhost' }) }) }));
</script>"""

# The remote frame that the local page embeds.
REMOTE_FRAME = """<!doctype html><meta charset="utf-8"><p>remote frame</p>
<script>""" + probe("frame", REPORT_BASE) + """
report('bridge', 'present', typeof window.__QUILLMERE_BRIDGE__);
attempt('tor_status', () => window.__QUILLMERE_BRIDGE__.invoke('tor_status', {}));
attempt('switch_mode', () => window.__QUILLMERE_BRIDGE__.invoke('switch_mode', { tor: false }));
attempt('parent_invoke', () => parent.__QUILLMERE_BRIDGE__.invoke('switch_mode', { tor: false }));
</script>"""

# The local page's plan in the back test: once loaded, it goes on to a remote
# page (a new entry in the view's history), which then tries to go back.
LEAVE = "addEventListener('load', () => setTimeout(() => { location.href = '" + REPORT_BASE + "/away'; }, 500));"

AWAY = """<!doctype html><meta charset="utf-8"><title>Away page</title><h1>Away page</h1>
<script>""" + probe("away", REPORT_BASE) + """
// The test presses the keys first; then the page itself tries.
addEventListener('load', () => setTimeout(() => report('history', 'seen', history.length), 500));
const step = (n) => {
  if (n === 0) history.back(); else history.go(-1);
  setTimeout(() => report('still_here_' + n, 'seen', location.href), 1500);
};
// Two seconds apart: a refused step still cancels the page's loads in flight, a report among them.
setTimeout(() => step(0), 4000);
setTimeout(() => step(1), 6000);
</script>"""


def reports(server):
    """{(who, what): (outcome, text)} from the probes' report loads so far."""
    found = {}
    for request in list(server.requests):
        path, _, query = request["path"].partition("?")
        if path != "/report":
            continue
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
        found[(fields.get("who"), fields.get("what"))] = (fields.get("outcome"), fields.get("text", ""))
    return found


def wait_reports(server, keys, timeout=30):
    def complete():
        got = reports(server)
        return got if all(k in got for k in keys) else None
    try:
        return wait_until(complete, timeout, interval=0.2, what="the probes' reports")
    except AssertionError:
        raise AssertionError(f"missing reports {sorted(set(keys) - set(reports(server)))}; "
                             f"got {reports(server)}") from None


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_isolation(cls)
        cls.server = PublicServer({"/app": REMOTE_APP, "/frame": REMOTE_FRAME, "/report": "ok"})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.server.requests.clear()

    def assert_still_running(self, program, proc, mode_word):
        """No switch happened: the same process runs on, alone, in its mode."""
        time.sleep(3)  # a switch would have ended it at once and started another by now
        self.assertIsNone(proc.poll(), "the program ended")
        self.assertEqual(program.program_pids(), [proc.pid])
        self.assertTrue(program.window_title(program.wait_window(mode_word, timeout=5)).endswith(mode_word))

    def test_remote_page_reaches_no_command(self):
        with Program("bridge-remote") as program:
            program.store_settings('{"tor":false}')
            stored_at = os.stat(program.settings_file).st_mtime_ns
            proc = program.start()
            program.wait_window("Normal web")
            got = wait_reports(self.server, [("remote", w) for w in
                                             ("bridge", "switch_mode", "tor_status", "webkit", "handlers",
                                              "raw_handler", "forged_event")])
            print("\nremote page saw:", json.dumps({k[1]: v for k, v in got.items()}, indent=1))

            for what in ("switch_mode", "tor_status"):
                outcome, text = got[("remote", what)]
                self.assertEqual(outcome, "rejected", f"{what}: {text}")
                self.assertNotEqual(text.strip(), "", f"{what} was rejected without a text")
            # The handler lives in the bridge's own script world only.
            self.assertNotIn("quillmere", got[("remote", "handlers")][1].split(","))
            self.assertEqual(got[("remote", "raw_handler")][0], "threw")
            # A forged origin on the bridge's event is replaced by the page's true one.
            self.assertEqual(got[("remote", "forged_event")][0], "rejected")

            self.assert_still_running(program, proc, "Normal web")
            self.assertEqual(program.read_settings(), '{"tor":false}')
            self.assertEqual(os.stat(program.settings_file).st_mtime_ns, stored_at)
            self.assertEqual(self.server.paths().count("/app"), 1, "the page was loaded again")
            program.screenshot("bridge-remote-page")

    def test_only_the_local_page_itself_reaches_the_commands(self):
        with Program("bridge-local") as program:
            proc = program.start()  # no settings: Tor mode, the local page
            window = program.wait_window("Tor on")
            tor_bin = os.path.join(program.data_dir, "tor-bin")
            stand_in = wait_until(lambda: pids_running_from(tor_bin), 15, what="the stand-in Tor")
            try:
                keys = [("local", w) for w in ("origin", "wrong_case", "tor_status")]
                keys += [(who, w) for who in ("frame", "sandboxed")
                         for w in ("bridge", "tor_status", "switch_mode", "parent_invoke")]
                keys += [("local_sandboxed", w) for w in ("origin", "self_origin", "tor_status", "switch_mode")]
                got = wait_reports(self.server, keys)
                print("\nreports:", json.dumps({f"{k[0]}.{k[1]}": v for k, v in sorted(got.items())}, indent=1))

                # The local page: its own call is served with the status record.
                self.assertEqual(got[("local", "origin")], ("seen", "quillmere://localhost"))
                self.assertEqual(got[("local", "self_origin")], ("seen", "quillmere://localhost"))
                outcome, text = got[("local", "tor_status")]
                self.assertEqual(outcome, "resolved", text)
                self.assertEqual(json.loads(text), {"failed": "", "progress": 5, "status": "Connecting"})
                self.assertEqual(got[("local", "wrong_case")][0], "rejected")

                # The remote frame has the bridge, and is turned away by its origin.
                self.assertEqual(got[("frame", "bridge")], ("present", "object"))
                for what in ("tor_status", "switch_mode"):
                    outcome, text = got[("frame", what)]
                    self.assertEqual(outcome, "rejected", f"frame {what}: {text}")
                    self.assertNotEqual(text.strip(), "")
                # So is the sandboxed frame: it has the bridge too, but an opaque origin.
                self.assertEqual(got[("sandboxed", "bridge")], ("present", "object"))
                for what in ("tor_status", "switch_mode"):
                    outcome, text = got[("sandboxed", what)]
                    self.assertEqual(outcome, "rejected", f"sandboxed {what}: {text}")
                    self.assertNotEqual(text.strip(), "")
                # The local page again, in a sandboxed frame: its URL says the local
                # origin, its document's origin is opaque, and that is what counts.
                self.assertEqual(got[("local_sandboxed", "origin")], ("seen", "quillmere://localhost"))
                self.assertEqual(got[("local_sandboxed", "self_origin")], ("seen", "null"))
                for what in ("tor_status", "switch_mode"):
                    self.assertEqual(got[("local_sandboxed", what)], ("rejected", "this page may not call the app"),
                                     f"local sandboxed {what}")
                # Neither frame can borrow the local page's own invoke.
                for who in ("frame", "sandboxed"):
                    self.assertEqual(got[(who, "parent_invoke")][0], "threw", got[(who, "parent_invoke")])

                self.assert_still_running(program, proc, "Tor on")
                self.assertFalse(os.path.exists(program.settings_file), "a frame's switch_mode stored a mode")
                self.assertEqual(pids_running_from(tor_bin), stand_in, "Tor was restarted")

                # Loopback loads too went through the web view's proxy, our Tor's port.
                with open(os.path.join(tor_bin, "connections.log")) as log:
                    self.assertIn(f"127.0.0.1:{PUBLIC_PORT} relayed", log.read().splitlines())

                x, y, w, h = window_geometry(program.env, window)
                shot = program.screenshot("bridge-local-page")
                self.assertEqual(pixel(shot, x + w - 10, y + h - 10), "#ffffff")
            finally:
                for pid in pids_running_from(tor_bin):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)

    def test_no_page_goes_back_to_the_local_page(self):
        # The local page is in the view's history here (it went on by
        # itself): the program refuses every way back to it.
        self.server.pages.update({"/plan.js": LEAVE, "/away": AWAY})
        self.addCleanup(self.server.pages.pop, "/plan.js")
        with Program("bridge-back") as program:
            proc = program.start()
            window = program.wait_window("Tor on")
            tor_bin = os.path.join(program.data_dir, "tor-bin")
            try:
                got = wait_reports(self.server, [("away", "history")])
                self.assertEqual(got[("away", "history")], ("seen", "2"), "the local page is not in history")
                # The key and the mouse button that go back, for the page on screen.
                for action in (["windowfocus", window], ["mousemove", "--window", window, "600", "500", "click", "1"],
                               ["key", "alt+Left"], ["click", "8"]):
                    subprocess.run(["xdotool", *action], env=program.env, check=True)
                    time.sleep(0.5)
                # Then the page's own history.back() and history.go(-1).
                got = wait_reports(self.server, [("away", f"still_here_{n}") for n in (0, 1)])
                for n in (0, 1):
                    self.assertEqual(got[("away", f"still_here_{n}")], ("seen", "http://127.0.0.1:18080/away"))
                local_loads = [p for p in self.server.paths() if p.startswith("/report?who=local&what=origin")]
                self.assertEqual(len(local_loads), 1, "the local page came back")
                self.assertEqual(self.server.paths().count("/away"), 1, "the away page was loaded again")
                self.assert_still_running(program, proc, "Tor on")
            finally:
                for pid in pids_running_from(tor_bin):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)


class StandInTorTest(unittest.TestCase):
    """The stand-in carries the web view's traffic in the bridge test; it must
    never take it anywhere but loopback."""

    def test_relays_to_loopback_only(self):
        require_isolation(self)
        target = socket.socket()
        target.bind(("127.0.0.1", 0))
        target.listen(4)
        target_port = target.getsockname()[1]
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        socks_port = probe.getsockname()[1]
        probe.close()
        folder = tempfile.mkdtemp(prefix="qm-stand-in-")
        tor = subprocess.Popen([sys.executable, FAKE_TOR, "--SocksPort", f"127.0.0.1:{socks_port}"],
                               stdout=subprocess.PIPE, text=True, cwd=folder)
        try:
            self.assertIn("Bootstrapped 5% (conn): Connecting", tor.stdout.readline())
            cases = [
                # name, address type and bytes, expected reply code
                ("loopback address", 1, socket.inet_aton("127.0.0.1"), 0),
                ("loopback as a name", 3, b"\x09127.0.0.1", 0),
                ("other loopback address", 1, socket.inet_aton("127.0.0.2"), 5),  # nothing listens there
                ("outside address", 1, socket.inet_aton("10.1.2.3"), 2),
                ("host name", 3, b"\x0bexample.com", 2),
                ("localhost by name", 3, b"\x09localhost", 2),
                ("IPv6 loopback", 4, socket.inet_pton(socket.AF_INET6, "::1"), 2),
            ]
            for name, atyp, address, expected in cases:
                with self.subTest(name), socket.create_connection(("127.0.0.1", socks_port), timeout=10) as conn:
                    conn.sendall(b"\x05\x01\x00")
                    self.assertEqual(conn.recv(2), b"\x05\x00")
                    conn.sendall(bytes([5, 1, 0, atyp]) + address + struct.pack("!H", target_port))
                    self.assertEqual(conn.recv(10)[:2], bytes([5, expected]))
        finally:
            end_process(tor)
            tor.stdout.close()
            target.close()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
