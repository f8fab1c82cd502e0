"""The onion page reaches no command. The real program in Tor mode, against
the private Tor network: the service's page at the onion address, a frame on
another path of the onion host and a sandboxed srcdoc frame each try
switch_mode (to the normal web) and tor_status every way a page can: the
injected invoke function, a forged bridge event with the local origin written
in, and the raw message handlers. Each is turned away, and the program runs
on unchanged: same process, same Tor, same settings file."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path

from support.app import Program, require_isolation, wait_until
from support.probe import probe
from tornet import Network

REJECTED = "this page may not call the app"  # the program's answer to a page of another origin

# Every outcome goes back to the onion host (support/probe.py, reporting to
# the page's own origin); CALLS is what each page and frame tries.
CALLS = """
report('bridge', 'present', typeof window.__QUILLMERE_BRIDGE__);
for (const [command, args] of [['switch_mode', { tor: false }], ['tor_status', {}]]) {
  attempt('invoke_' + command, () => window.__QUILLMERE_BRIDGE__.invoke(command, args));
  // The bridge's own DOM event, with the local origin written in by hand.
  const id = command === 'switch_mode' ? 9001 : 9002;
  document.addEventListener('quillmere-bridge-reply', (event) => {
    const answer = JSON.parse(event.detail);
    if (answer.id === id) report('event_' + command, answer.ok ? 'resolved' : 'rejected', answer.error || answer.value);
  });
  document.dispatchEvent(new CustomEvent('quillmere-bridge-call', { detail: JSON.stringify({ id,
    request: JSON.stringify({ command, args: JSON.stringify(args), origin: 'quillmere://localhost' }) }) }));
  // The message handlers themselves.
  attempt('raw_' + command, () => window.webkit.messageHandlers.quillmere.postMessage(
    { command, args: JSON.stringify(args), origin: 'quillmere://localhost' }));
}
const handlers = window.webkit && window.webkit.messageHandlers;
report('webkit', 'seen', typeof window.webkit);
report('handlers', 'seen', handlers ? Object.getOwnPropertyNames(handlers).join(',') || 'none' : 'absent');
"""

APP = ("""<!doctype html><meta charset="utf-8"><title>Onion probe</title><h1>Onion probe</h1>
<iframe src="/frame" width="300" height="60"></iframe>
<iframe sandbox="allow-scripts" width="300" height="60" srcdoc="<script>"""
       + (probe("sandboxed") + CALLS).replace("&", "&amp;").replace('"', "&quot;")
       + """</script><p>sandboxed</p>"></iframe>
<script>""" + probe("page") + CALLS + "</script>")

FRAME = """<!doctype html><meta charset="utf-8"><p>onion frame</p>
<script>""" + probe("frame") + CALLS + """
attempt('parent_invoke', () => parent.__QUILLMERE_BRIDGE__.invoke('switch_mode', { tor: false }));
</script>"""

WHO = ("page", "frame", "sandboxed")
WHAT = ["bridge", "webkit", "handlers"] + [f"{way}_{c}" for way in ("invoke", "event", "raw")
                                         for c in ("switch_mode", "tor_status")]


def reports(web):
    found = {}
    for r in web.requests:
        path, _, query = r.path.partition("?")
        if path == "/report":
            f = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            found[(f.get("who"), f.get("what"))] = (f.get("outcome"), f.get("text", ""))
    return found


class OnionBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_isolation(cls)
        cls.tmp = Path(tempfile.mkdtemp(prefix="qm-onion-bridge-"))
        cls.net = Network(cls.tmp / "net")
        cls.net.start()
        cls.net.wait_ready(150)  # its probe wants the stock /app; ours comes after
        cls.net.web.pages.update({"/app": APP, "/frame": FRAME, "/report": "ok"})

    @classmethod
    def tearDownClass(cls):
        cls.net.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_onion_pages_reach_no_command(self):
        net = self.net
        with Program("onion-bridge") as program:
            program.confine_tor(net.client_torrc())
            program.store_settings('{"tor":true}')
            stored_at = os.stat(program.settings_file).st_mtime_ns
            loads_before = [r.path for r in net.web.requests].count("/app")  # the network's own probe
            proc = program.start()
            program.wait_window("Tor on", timeout=60)
            tor = wait_until(program.tor_pids, 30, what="the program's Tor")
            self.assertIsNotNone(net.web.wait_for(lambda r: r.path == "/app", timeout=120), "no onion page")
            keys = [(who, what) for who in WHO for what in WHAT] + [("frame", "parent_invoke")]
            try:
                got = wait_until(lambda: (lambda r: r if all(k in r for k in keys) else None)(reports(net.web)),
                                 60, interval=0.3, what="the probes' reports")
            except AssertionError:
                raise AssertionError(f"missing {sorted(set(keys) - set(reports(net.web)))}") from None
            print("\nonion probes saw:", json.dumps({f"{k[0]}.{k[1]}": v for k, v in sorted(got.items())},
                                                    indent=1), file=sys.stderr)

            for who in WHO:
                with self.subTest(who):
                    # Every frame has the injected bridge; none has the handler.
                    self.assertEqual(got[(who, "bridge")], ("present", "object"))
                    self.assertNotIn("quillmere", got[(who, "handlers")][1].split(","))
                    for command in ("switch_mode", "tor_status"):
                        # The program itself turns the call away, by the frame's true origin.
                        for way in ("invoke", "event"):
                            self.assertEqual(got[(who, f"{way}_{command}")], ("rejected", REJECTED),
                                             f"{who} {way} {command}")
                        self.assertEqual(got[(who, f"raw_{command}")][0], "threw", f"{who} raw {command}")
            # The frame, of the page's own origin, can use the page's invoke: its origin is the onion's too.
            self.assertEqual(got[("frame", "parent_invoke")], ("rejected", REJECTED))

            time.sleep(3)  # a switch would have ended the program and started another by now
            program.screenshot("onion-bridge-page")
            self.assertIsNone(proc.poll(), "the program ended")
            self.assertEqual(program.program_pids(), [proc.pid], "the program was relaunched")
            self.assertEqual(program.tor_pids(), tor, "Tor was stopped or restarted")
            self.assertEqual(program.read_settings(), '{"tor":true}')
            self.assertEqual(os.stat(program.settings_file).st_mtime_ns, stored_at)
            self.assertEqual([r.path for r in net.web.requests].count("/app") - loads_before, 1, "the onion page was loaded again")
            self.assertTrue(program.window_title(program.wait_window("Tor on", timeout=5)).endswith("Tor on"))


if __name__ == "__main__":
    unittest.main()
