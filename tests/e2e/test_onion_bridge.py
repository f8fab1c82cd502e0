"""The onion page steers nothing. The real program in Tor mode, against the
private Tor network (one network for the module).

Commands: the service's page at the onion address, a frame on another path
of the onion host and a sandboxed srcdoc frame each try switch_mode (to the
normal web) and tor_status every way a page can: the injected invoke
function, a forged bridge event with the local origin written in, and the raw
message handlers. Each is turned away, and the program runs on unchanged:
same process, same Tor, same settings file.

Navigation: the onion page, a same-origin frame, a cross-origin frame and a
sandboxed frame each go back in history (history.back(), history.go(-1)),
and the user presses the back and forward keys and mouse buttons. None of it
brings back the connecting page: the onion page stays."""

import json
import os
import shutil
import subprocess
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


tmp = None
net = None


def setUpModule():
    global tmp, net
    require_isolation(None)
    tmp = Path(tempfile.mkdtemp(prefix="qm-onion-bridge-"))
    net = Network(tmp / "net")
    net.start()
    net.wait_ready(150)  # its probe wants the stock /app; each test then serves its own


def tearDownModule():
    if net is not None:
        net.stop()
    if tmp is not None:
        shutil.rmtree(tmp, ignore_errors=True)


class OnionBridgeTest(unittest.TestCase):
    def test_onion_pages_reach_no_command(self):
        net.web.pages.update({"/app": APP, "/frame": FRAME, "/report": "ok"})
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


# ------------------------------------------------------------------ navigation

# A frame of the onion page: goes back when the top page passes it a step
# "N:WHO:ACTION" meant for it, and says it is ready.
NAV_FRAME_SCRIPT = """
addEventListener('message', (event) => {
  const [n, who, action] = String(event.data).split(':');
  if (who !== WHO) return;
  if (action === 'back') history.back(); else if (action === 'go') history.go(-1);
});
parent.postMessage('ready:' + WHO, '*');
"""

NAV_FRAME = ("""<!doctype html><meta charset="utf-8"><p>navigation frame</p>
<script>const WHO = new URLSearchParams(location.search).get('who');""" + NAV_FRAME_SCRIPT + "</script>")


def nav_app(onion_host):
    """The onion page: a same-origin frame, a cross-origin one (another host
    name of the same onion service) and a sandboxed one. It reads the next
    step from /step, carries it out or hands it to its frames, and 1.5 s
    later reports that it is still there."""
    sandboxed = ("<script>const WHO='sandboxed';" + NAV_FRAME_SCRIPT + "</script>").replace("&", "&amp;") \
        .replace('"', "&quot;")
    return f"""<!doctype html><meta charset="utf-8"><title>Navigation probe</title><h1>Navigation probe</h1>
<iframe src="/navframe?who=same" width="200" height="40"></iframe>
<iframe src="http://www.{onion_host}/navframe?who=cross" width="200" height="40"></iframe>
<iframe sandbox="allow-scripts" width="200" height="40" srcdoc="{sandboxed}"></iframe>
<script>
const load = Math.random().toString(36).slice(2);
const report = (what) => {{ new Image().src = '/navreport?' + new URLSearchParams({{ what, load }}); }};
report('loaded');
addEventListener('message', (event) => {{
  if (String(event.data).startsWith('ready:')) report(String(event.data));
}});
const done = new Set();
setInterval(async () => {{
  let step;
  try {{ step = (await (await fetch('/step', {{ cache: 'no-store' }})).text()).trim(); }} catch (_) {{ return; }}
  const [n, who, action] = step.split(':');
  if (!n || done.has(n)) return;
  done.add(n);
  setTimeout(() => report('alive-' + n), 1500);
  if (who === 'top') {{
    if (action === 'back') history.back();
    else if (action === 'go') history.go(-1);
    else if (action === 'assign') location.href = 'quillmere://localhost/index.html';
    else if (action === 'open') window.open('quillmere://localhost/index.html');
  }}
  else for (let i = 0; i < frames.length; i++) frames[i].postMessage(step, '*');
}}, 200);
</script>"""


def nav_reports(since):
    """[(what, load)] of the onion page's reports since time.time() `since`."""
    found = []
    for r in net.web.requests:
        path, _, query = r.path.partition("?")
        if path == "/navreport" and r.time >= since:
            fields = dict(urllib.parse.parse_qsl(query))
            found.append((fields.get("what"), fields.get("load")))
    return found


def xdo(program, *args):
    subprocess.run(["xdotool", *args], env=program.env, check=True, capture_output=True)


class NavigationTest(unittest.TestCase):
    """Nothing in the onion page, and no back or forward key, brings back
    the connecting page."""

    # (name, who carries it out, what it does): the page's own steps first,
    # then the user's keys and buttons (xdotool arguments).
    CASES = [
        ("top history.back()", "top", "back"),
        ("same-origin frame history.back()", "same", "back"),
        ("cross-origin frame history.back()", "cross", "back"),
        ("sandboxed frame history.back()", "sandboxed", "back"),
        ("top history.go(-1)", "top", "go"),
        ("same-origin frame history.go(-1)", "same", "go"),
        ("top location to the local page", "top", "assign"),
        ("top window.open of the local page", "top", "open"),
        ("Alt+Left", "user", ["key", "alt+Left"]),
        ("Alt+Right", "user", ["key", "alt+Right"]),
        ("back key", "user", ["key", "XF86Back"]),
        ("forward key", "user", ["key", "XF86Forward"]),
        ("Backspace", "user", ["key", "BackSpace"]),
        ("mouse back button", "user", ["click", "8"]),
        ("mouse forward button", "user", ["click", "9"]),
    ]

    def start(self, program):
        """Starts the program and waits until the onion page and its three
        frames are there; returns (process, window, the page's load id)."""
        since = time.time()
        proc = program.start()
        window = program.wait_window("Tor on", timeout=60)

        def ready():
            reports = nav_reports(since)
            loads = [load for what, load in reports if what == "loaded"]
            if not loads:
                return None
            frames = {what for what, load in reports if load == loads[-1] and what.startswith("ready:")}
            return loads[-1] if frames == {"ready:same", "ready:cross", "ready:sandboxed"} else None
        try:
            load = wait_until(ready, 120, interval=0.2, what="the onion page and its frames")
        except AssertionError:
            raise AssertionError(f"the onion page and its frames are not all there: {nav_reports(since)}, "
                                 f"requests {[r.path for r in net.web.requests if r.time >= since]}") from None
        return proc, window, load

    def test_nothing_brings_back_the_connecting_page(self):
        net.web.pages.update({"/app": nav_app(net.onion_host), "/navframe": NAV_FRAME, "/navreport": "ok",
                              "/step": "0:none:none"})
        failures = []
        with Program("navigation") as program:
            program.confine_tor(net.client_torrc())
            program.store_settings('{"tor":true}')
            proc, window, load = self.start(program)
            for n, (name, who, action) in enumerate(self.CASES, start=1):
                since = time.time()
                if who == "user":
                    # Into the page, clear of its frames, then the key or button.
                    xdo(program, "windowfocus", window)
                    xdo(program, "mousemove", "--window", window, "600", "500", "click", "1")
                    xdo(program, *action)
                    time.sleep(0.5)
                    net.web.pages["/step"] = f"{n}:none:none"
                else:
                    net.web.pages["/step"] = f"{n}:{who}:{action}"
                try:
                    wait_until(lambda: (f"alive-{n}", load) in nav_reports(since), 10, interval=0.2,
                               what=f"the onion page after {name}")
                except AssertionError:
                    failures.append(name)
                    program.screenshot(f"navigation-{n}")
                    # The page went away: start again for the next case (whose page
                    # must not find this step still there).
                    net.web.pages["/step"] = f"{n}:none:none"
                    program.stop()
                    program.procs.clear()
                    proc, window, load = self.start(program)
            self.assertEqual(failures, [], "the onion page went away")
            self.assertIsNone(proc.poll(), "the program ended")
            self.assertEqual(program.program_pids(), [proc.pid])
            loads = [what for what, _ in nav_reports(0) if what == "loaded"]
            self.assertEqual(len(loads), 1, "the onion page was loaded again")


if __name__ == "__main__":
    unittest.main()
