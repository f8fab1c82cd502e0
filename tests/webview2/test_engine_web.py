"""The program's WebView2 host under Wine on the stand-in runtime, in
normal-web mode: the service is a loopback server at the engine build's
public address, so nothing here waits for Tor.

Cases: the window destroyed at each pending stage of the view's creation;
the view hidden, shown, focused and told of moves with its window; the
page painted into the window;
the first navigation waits for the bridge script; the navigation rule as a
table; page messages from the service's origin and from a frame.
"""

import json
import os
import subprocess
import time
import unittest

import engine_support as support
from engine_support import LOCAL_PAGE, PUBLIC_ORIGIN, PUBLIC_PORT, STAND_IN_LOCAL_PAGE, EngineCase, Program
import test_win32_shell as shell
from tornet import WebService

# The service's page: it says at parse time whether the bridge was there,
# and carries what the navigation table clicks.
APP_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>service</title>
<script>document.title = 'bridge:' + typeof window.__QUILLMERE_BRIDGE__;</script></head>
<body><h1>service</h1>
<a id="local" href="quillmere://localhost/index.html">local</a>
<a id="other" href="/other">other</a>
</body></html>"""
OTHER_PAGE = "<!doctype html><title>other</title><p>other page</p>"
# A frame of the service's own origin that calls the program as the page would.
FRAME_PAGE = """<!doctype html><title>frame</title><script>
window.chrome.webview.postMessage(JSON.stringify({id: 7, command: 'switch_mode', args: '{"tor":true}'}));
</script>"""


def count_colour(ppm, colour):
    """How many pixels of a binary PPM image are exactly `colour`."""
    fields, at = [], 0
    while len(fields) < 4:  # P6, width, height, maximum; then one space
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    data, target = ppm[at + 1:], bytes(colour)
    return sum(1 for i in range(0, len(data) - 2, 3) if data[i:i + 3] == target)

def setUpModule():
    support.start_module()
    STATE["web"] = WebService(port=PUBLIC_PORT, pages={
        "/app": APP_PAGE,
        "/other": OTHER_PAGE,
        "/frame": FRAME_PAGE,
        # A redirect to the local page. The stand-in's Chromium knows the
        # local scheme only under its stand-in origin (README.md).
        "/to-local": (302, {"Location": STAND_IN_LOCAL_PAGE}, ""),
    }).start()
    support.start_broker()


def tearDownModule():
    support.stop_broker()
    if STATE.get("web"):
        STATE["web"]._server.shutdown()
    support.assert_no_stray_files()


STATE = support.STATE
APP_URL = PUBLIC_ORIGIN + "/app"


class WebModeTest(EngineCase):
    def start_on_service(self, env=None):
        program = Program(self, False, env)
        self.wait_record(lambda e: e["event"] == "navigation-completed" and e["success"] and e["source"] == APP_URL,
                         what="the service page")
        return program

    def test_the_window_destroyed_at_each_pending_stage_of_creation(self):
        # Each stage is held back long enough for the tray's Quit to come
        # first; the program then ends as after any Quit.
        stages = [
            ("environment", "QM_WV2_ENVIRONMENT_DELAY_MS", "environment-pending"),
            ("controller", "QM_WV2_CONTROLLER_DELAY_MS", "controller-pending"),
            ("script", "QM_WV2_SCRIPT_DELAY_MS", "script-pending"),
        ]
        for stage, knob, pending in stages:
            with self.subTest(stage=stage):
                known = len(support.browsers())
                mark = support.mark()
                program = Program(self, False, {knob: "60000"})
                self.wait_record(lambda e: e["event"] == pending, what=f"the {stage} stage held back", since=mark)
                status = program.quit()
                entries = support.after(mark)
                self.assertEqual(status, 0, program.stderr)
                self.assertNotIn("Failed to setup app", program.stderr)
                names = [e["event"] for e in entries]
                # No view was ever made, so nothing was navigated.
                self.assertNotIn("navigate", names)
                if stage == "controller":
                    # The runtime's E_ABORT, inside DestroyWindow.
                    self.assertIn("controller-aborted", names)
                if stage != "environment":
                    self.assertIn("closed", names)
                started = support.browsers()[known:]
                self.assertEqual(len(started), 1, started)
                self.assertTrue(shell.wait_until(lambda: not support.alive(started[0]["pid"]), timeout=20),
                                f"{stage}: the browser outlived the program")

    def test_the_view_is_hidden_shown_focused_and_told_of_moves_with_its_window(self):
        # The window goes to the tray while the view is still being made:
        # the view must be made hidden, not shown behind a hidden window.
        program = Program(self, False, {"QM_WV2_CONTROLLER_DELAY_MS": "3000"})
        self.wait_record(lambda e: e["event"] == "controller-pending", what="the controller held back")
        shell.drive("close")
        self.wait_record(lambda e: e["event"] == "navigation-completed" and e["source"] == APP_URL,
                         what="the service page")

        def seen():
            return [e["value"] for e in support.events("visible")]
        self.assertEqual(seen(), [False])
        # Back from the tray, then minimised and restored: shown, hidden,
        # shown, and the keyboard handed to the page when it comes back.
        steps = [(("tray-choose", "Open Quillmere"), True), (("minimize",), False), (("restore",), True)]
        for command, visible in steps:
            before = len(seen())
            mark = support.mark()
            shell.drive(*command)
            self.assertTrue(shell.wait_until(lambda: seen()[before:] == [visible], timeout=10), (command, seen()))
            if visible:
                self.wait_record(lambda e: e["event"] == "move-focus", what=f"focus after {command}", since=mark)
        mark = support.mark()
        shell.drive("move")
        self.wait_record(lambda e: e["event"] == "parent-moved", what="the move told to the view", since=mark)
        self.assertEqual(program.quit(), 0, program.stderr)

    def test_the_page_is_painted_into_the_window(self):
        # The screencast paints the page where the runtime's own window
        # would be: the page's colour shows on the screen, over the view's
        # whole size.
        self.start_on_service({"QM_WV2_SCREENCAST": "1"})
        view = support.page(False, APP_URL)
        self.addCleanup(view.close)
        view.evaluate("document.documentElement.style.background = 'rgb(51, 170, 119)'")

        def painted():
            shot = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                                  check=True).stdout
            return count_colour(shot, (51, 170, 119))
        count = shell.wait_until(lambda: (lambda n: n if n > 200_000 else None)(painted()), timeout=20, step=0.5)
        self.assertTrue(count, f"{painted()} pixels of the page's colour on the screen")

    def test_the_first_navigation_waits_for_the_bridge_script(self):
        # With the script held back, a navigation that does not wait for it
        # commits the service's page without the bridge.
        self.start_on_service({"QM_WV2_SCRIPT_DELAY_MS": "1500"})
        view = support.page(False, APP_URL)
        try:
            self.assertEqual(view.evaluate("document.title"), "bridge:object")
        finally:
            view.close()

    def test_no_page_started_navigation_or_window_reaches_the_local_page(self):
        self.start_on_service()
        view = support.page(False, APP_URL)
        self.addCleanup(view.close)
        # (what, script in the service's page, the record entry that shows it)
        rows = [
            ("link", "document.getElementById('local').click()", "navigation-starting"),
            ("script", f"location.href = {json.dumps(LOCAL_PAGE)}", "navigation-starting"),
            ("redirect", "location.href = '/to-local'", "navigation-starting"),
            ("frame", f"document.body.appendChild(Object.assign(document.createElement('iframe'), "
                      f"{{src: {json.dumps(LOCAL_PAGE)}}}))", "frame-navigation-starting"),
            ("frame by its stand-in address", f"document.body.appendChild(Object.assign("
             f"document.createElement('iframe'), {{src: {json.dumps(STAND_IN_LOCAL_PAGE)}}}))",
             "frame-navigation-starting"),
        ]
        for what, script, event in rows:
            with self.subTest(what=what):
                mark = support.mark()
                view.evaluate(script)
                starting = self.wait_record(lambda e: e["event"] == event and e["uri"] == LOCAL_PAGE,
                                            timeout=20, what=f"{event} to the local page", since=mark)
                self.assertTrue(all(e["cancelled"] for e in starting), starting)
                if what == "redirect":
                    self.assertTrue(starting[0]["redirected"], starting)
                if event == "navigation-starting":
                    # A cancelled navigation fails and leaves the page where it was.
                    done = self.wait_record(lambda e: e["event"] == "navigation-completed" and not e["success"],
                                            timeout=20, what="the cancelled navigation's end", since=mark)
                    self.assertEqual(done[-1]["source"], APP_URL)
                # The local page was never asked for.
                self.assertFalse([e for e in support.after(mark)
                                  if e["event"] == "resource-requested" and e["uri"].startswith("quillmere:")])
        # New windows: none opens, whatever it shows; the service's own
        # address stays in this one window (the link rule).
        for what, target in [("local", LOCAL_PAGE), ("service", PUBLIC_ORIGIN + "/other")]:
            with self.subTest(window=what):
                mark = support.mark()
                view.evaluate(f"void window.open({json.dumps(target)})")
                opened = self.wait_record(lambda e: e["event"] == "new-window", timeout=20,
                                          what="the new window's event", since=mark)
                self.assertEqual([(e["handled"], e["popup_opened"]) for e in opened], [(True, False)], opened)

    def test_page_messages_from_the_service_and_from_a_frame_reach_no_command(self):
        self.start_on_service()
        settings_before = shell.read_text(shell.settings_path())
        view = support.page(False, APP_URL)
        self.addCleanup(view.close)
        mark = support.mark()
        # The service's own document, through the bridge: refused.
        view.evaluate("window.__outcome = null; window.__QUILLMERE_BRIDGE__.invoke('switch_mode', {tor: true})"
                      ".then(() => { window.__outcome = 'resolved'; }, () => { window.__outcome = 'rejected'; })")
        self.assertEqual(shell.wait_until(lambda: view.evaluate("window.__outcome"), timeout=20), "rejected")
        heard = [e for e in support.after(mark) if e["event"] == "web-message"]
        self.assertEqual([e["source"] for e in heard], [APP_URL])
        replies = [json.loads(e["json"]) for e in support.after(mark) if e["event"] == "post-message"]
        self.assertEqual([r["ok"] for r in replies], [False], replies)
        # A frame of the same origin calls too: its message is no top-level
        # message, and the program never hears it.
        view.evaluate("document.body.appendChild(Object.assign(document.createElement('iframe'), {src: '/frame'}))")
        self.wait_record(lambda e: e["event"] == "frame-message" and "switch_mode" in e["message"], timeout=20,
                         what="the frame's message", since=mark)
        # Nothing switched: a switch would write the settings, end this
        # program with 0 and start another, within a few seconds.
        time.sleep(3)
        after = support.after(mark)
        self.assertEqual(len([e for e in after if e["event"] == "web-message"]), 1)
        self.assertEqual(shell.read_text(shell.settings_path()), settings_before)
        self.assertEqual(shell.drive("count-main").stdout.strip(), "1")
        self.assertEqual(len(support.events("environment")), 1)

if __name__ == "__main__":
    unittest.main()
