"""The program's WebView2 host run end to end under Wine, on the stand-in
runtime (WebView2Loader.dll of this folder over a real Chromium, see
README.md), with the real tor.exe on the private Tor network.

Cases: the connecting page, then the onion page; the engine settings Tor
mode will not take from the environment, and what it refuses a page of the
engine's own (another program, a popup); a quick restart while the
old browser still holds the profile; the browser ending under the onion
page.

Run inside tests/e2e/isolated.sh (loopback only, an X server of its own),
with QM_WV2_BIN (the engine build's bin folder), QM_WIN_BIN (the shell
tests' bin folder, for the driver), QM_WINE and QM_WINEPREFIX set.
"""

import json
import os
import shutil
import signal
import socket
import sys
import time
import unittest

import engine_support as support
from engine_support import LOCAL_ORIGIN, STAND_IN_LOCAL_PAGE, EngineCase, Program
import test_win32_shell as shell
from tornet import PAGE_HEADING, Network

STATE = support.STATE
STAND_IN_LOCAL_ORIGIN = STAND_IN_LOCAL_PAGE.rsplit("/", 1)[0]

# The second guard against local name lookups, as one switch.
RESOLVER_RULE = "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"
# Engine settings a user's environment may carry; Tor mode must not take them.
OVERRIDES = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--proxy-server=direct://",
    "WEBVIEW2_USER_DATA_FOLDER": "C:\\users\\Public\\stray-profile",
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": "C:\\users\\Public\\stray-browser",
}
BROWSER_PROCESS_EXITED = 0  # COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
RENDER_PROCESS_EXITED = 1  # COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED


def tor_data():
    return os.path.join(shell.user_folder("Local"), "tor-data")


def setUpModule():
    work = support.start_module()
    # The private network first: its Tors are confined by the harness.
    STATE["net"] = Network(os.path.join(work, "net")).start()
    STATE["net"].wait_ready(180)
    support.start_broker()


def fresh_tor_data():
    """The program's Tor joins this run's private network with nothing kept
    from an earlier start: a cached consensus or guard state of another
    network held it at 75 % here, never building a circuit."""
    shutil.rmtree(tor_data(), ignore_errors=True)
    os.makedirs(tor_data())
    with open(os.path.join(tor_data(), "torrc"), "w") as f:
        f.write(STATE["net"].client_torrc())


def tearDownModule():
    support.stop_broker()
    if STATE.get("net"):
        STATE["net"].stop()
    support.assert_no_stray_files()


class TorModeTest(EngineCase):
    def setUp(self):
        super().setUp()
        fresh_tor_data()

    def wait_onion_page(self, since=0, timeout=180):
        onion = STATE["net"].onion_url()
        return self.wait_record(lambda e: e["event"] == "navigation-completed" and e["success"]
                                and e["source"] == onion, timeout=timeout, what="the onion page", since=since)

    def assert_no_message_box(self):
        box = shell.drive("message-box", "300", check=False)
        self.assertNotEqual(box.returncode, 0, f"the program showed a message box: {box.stdout.strip()}")

    def test_tor_mode_connecting_page_then_the_onion_page(self):
        net = STATE["net"]
        program = Program(self, True)
        # The real connecting page, served through the local scheme, asks
        # the program for Tor's progress through the bridge.
        self.wait_record(lambda e: e["event"] == "web-message" and "tor_status" in e["message"]
                         and e["source"].startswith(LOCAL_ORIGIN + "/"), what="tor_status call from the local page")
        onion = net.onion_url()
        self.wait_onion_page()
        elapsed = time.monotonic() - program.started
        seen = net.web.wait_for(lambda r: r.path == "/app", timeout=5)
        self.assertIsNotNone(seen)
        self.assertEqual(seen.header("Host"), net.onion_host)
        view = support.page(True, onion)
        try:
            self.assertIn(PAGE_HEADING, view.evaluate("document.body.innerText"))
            # The connecting page was replaced by the onion page, so the
            # history holds no step back to it.
            history = [e["url"] for e in view.call("Page.getNavigationHistory")["entries"]]
            self.assertTrue(history and history[-1].startswith(onion.rstrip("/")), history)
            self.assertEqual([u for u in history if u.startswith(STAND_IN_LOCAL_ORIGIN)], [], history)
        finally:
            view.close()
        # The page heard Tor's progress rise through the bridge. The program
        # leaves at 100 % on its own, so the page's last poll may be earlier.
        replies = [json.loads(e["json"]) for e in support.events("post-message")]
        values = [json.loads(r["value"]) for r in replies if r.get("ok") and "value" in r]
        progress = [v["progress"] for v in values if isinstance(v, dict) and "progress" in v]
        self.assertEqual(progress, sorted(progress), progress)
        self.assertGreater(len(set(progress)), 1, progress)
        # Between the polls, the program told the page Tor's steps as web
        # messages {event, value} (those after the page was up), only while
        # it showed the local page: none went to the onion page.
        told = [(json.loads(e["json"]), e["delivered_to"]) for e in support.events("post-message")
                if "event" in json.loads(e["json"])]
        self.assertEqual([to for _m, to in told if not to.startswith(LOCAL_ORIGIN + "/")], [], told)
        told_progress = [json.loads(m["value"])["progress"] for m, _to in told if m["event"] == "tor_status"]
        self.assertEqual(told_progress, sorted(told_progress), told_progress)
        self.assertTrue(told_progress, told)
        self.assert_chromium_reaches_only_tor()
        print(f"\nengine: exec to the onion page {elapsed:.1f} s; steps told {told_progress}", file=sys.stderr)

    def assert_chromium_reaches_only_tor(self):
        """The stand-in's Chromium, every process of it, holds no internet
        socket but its DevTools port (listening, and the links to it) and
        connections to Tor's SOCKS port: no lookup, no other peer, no UDP."""
        browser = self.wait_record(lambda e: e["event"] == "browser", what="the browser")[-1]
        argv = next(b["argv"] for b in support.browsers() if b["pid"] == browser["linux_pid"])
        socks = int(next(a for a in argv if a.startswith("--proxy-server=")).rsplit(":", 1)[1])
        with open(os.path.join(support.profile(True), "devtools-port")) as f:
            devtools_port = int(f.read().strip())
        sockets = support.internet_sockets(support.process_tree(browser["linux_pid"]))
        unexpected = [s for s in sockets
                      if not (s[0] == "tcp" and s[1] == "127.0.0.1"
                              and (s[2] == devtools_port or (s[3], s[4]) == ("127.0.0.1", socks)))]
        self.assertEqual(unexpected, [], sockets)
        listening = "0A"  # TCP_LISTEN in /proc/net/tcp
        self.assertIn(("tcp", "127.0.0.1", devtools_port, "0.0.0.0", 0, listening), sockets)

    def test_what_tor_mode_refuses(self):
        net = STATE["net"]
        Program(self, True, OVERRIDES)
        # The engine settings of the environment never reach the browser.
        environment = self.wait_record(lambda e: e["event"] == "environment", what="the environment")[0]
        self.assertEqual(environment["variables"], {name: "" for name in OVERRIDES}, environment)
        self.assertTrue(environment["user_data_folder"].endswith("\\profile-tor"), environment)
        browser = self.wait_record(lambda e: e["event"] == "browser", what="the browser")[0]
        argv = next(b["argv"] for b in support.browsers() if b["pid"] == browser["linux_pid"])
        self.assertNotIn("direct://", " ".join(argv))
        proxies = [a for a in argv if a.startswith("--proxy-server")]
        self.assertEqual(len(proxies), 1, argv)
        self.assertRegex(proxies[0], r"^--proxy-server=socks5://127\.0\.0\.1:\d+$")
        # The resolver rule is one switch, its spaces and comma inside it.
        self.assertIn(RESOLVER_RULE, argv)
        self.assertEqual(len([a for a in argv if a.startswith("--host-resolver-rules")]), 1, argv)

        self.wait_onion_page()
        # Nothing the engine would send elsewhere or keep on its own: no
        # SmartScreen, no autofill, no browser keys, its crash reports ours.
        self.assertTrue(environment["custom_crash_reporting"], environment)
        settings = {e["name"]: e["value"] for e in support.events("setting")}  # the last put wins
        for name in ["IsReputationCheckingRequired", "IsGeneralAutofillEnabled", "IsPasswordAutosaveEnabled",
                     "AreBrowserAcceleratorKeysEnabled"]:
            self.assertIs(settings.get(name), False, (name, settings))
        view = support.page(True, net.onion_url())
        self.addCleanup(view.close)
        onion_origin = net.onion_url("")
        # (what the page does, the record entry it leads to, what that entry
        # must say). Permissions, mail links, downloads and links to other
        # sites are the chat client's rules, tested in Tor mode by test_chat.
        rows = [
            ("another program's scheme",
             "Object.assign(document.createElement('a'), {href: 'qm-other-app:open?x=1'}).click()",
             "external-scheme", {"uri": "qm-other-app:open?x=1", "handled": True, "launched": False}),
            ("new window, the service", f"void window.open('{onion_origin}/app?popup')",
             "new-window", {"handled": True, "popup_opened": False}),
        ]
        for what, script, event, expected in rows:
            with self.subTest(what=what):
                mark = support.mark()
                view.evaluate(script)
                entry = self.wait_record(lambda e: e["event"] == event, timeout=20, what=f"the {event} entry",
                                         since=mark)[0]
                self.assertEqual({k: entry.get(k) for k in expected}, expected, entry)
        # Still the service (a window of its own opens in this one), in the
        # one window, with no box to answer.
        self.assertTrue(view.evaluate("location.href").startswith(net.onion_url()), view.evaluate("location.href"))
        self.assertEqual(shell.drive("count-main").stdout.strip(), "1")
        self.assert_no_message_box()
        self.assertEqual(len(support.events("browser")), 1)

    def test_a_new_start_while_an_old_browser_still_holds_the_profile(self):
        # A browser with other options (an older start's SOCKS port) holds
        # the profile for 3 s more: the runtime refuses the new environment
        # with ERROR_INVALID_STATE until it has gone, and the program tries
        # again rather than failing.
        holder = socket.create_connection(("127.0.0.1", int(STATE["broker_port"])), timeout=30)
        stream = holder.makefile("rw")
        stream.write(json.dumps({"op": "launch", "profile": os.path.join(support.profile(True), "EBWebView"),
                                 "args": ["--proxy-server=socks5://127.0.0.1:9"], "linger_ms": 3000}) + "\n")
        stream.flush()
        held = json.loads(stream.readline())
        self.assertTrue(held["ok"], held)
        stream.close()
        holder.close()  # the old host has gone; its browser lingers
        Program(self, True)
        self.wait_record(lambda e: e["event"] == "navigation-completed" and e["success"], timeout=60,
                         what="the program's page")
        entries = support.read_record()
        refusals = [e for e in entries if e["event"] == "launch-refused"]
        self.assertTrue(refusals, "the old browser was gone before the program asked")
        self.assertEqual({e["error"] for e in refusals}, {"invalid-state"}, refusals)
        launched = [e for e in entries if e["event"] == "browser"]
        self.assertEqual(len(launched), 1, launched)
        self.assertNotEqual(launched[0]["linux_pid"], held["pid"])
        self.assertFalse(support.alive(held["pid"]))
        self.assert_no_message_box()

    def test_the_renderer_then_the_browser_ending_under_the_onion_page(self):
        net = STATE["net"]
        Program(self, True)
        self.wait_onion_page()
        old = self.wait_record(lambda e: e["event"] == "browser", what="the browser")[-1]

        # The page's renderer ends (DevTools' Page.crash): the view stays and
        # loads the page again, in the same browser.
        mark = support.mark()
        view = support.page(True, net.onion_url())
        try:
            view.send("Page.crash")
        finally:
            view.close()
        failed = self.wait_record(lambda e: e["event"] == "process-failed", timeout=30,
                                  what="the engine's ProcessFailed for the renderer", since=mark)
        self.assertEqual([(e["kind"], e["handlers"]) for e in failed], [(RENDER_PROCESS_EXITED, True)])
        self.wait_onion_page(since=mark, timeout=120)
        self.assertEqual([e for e in support.after(mark) if e["event"] == "browser"], [])
        self.assert_page_shows_the_service()

        # The browser itself ends: a browser anew, and the view back at the
        # onion page through Tor.
        mark = support.mark()
        os.kill(old["linux_pid"], signal.SIGKILL)
        failed = self.wait_record(lambda e: e["event"] == "process-failed", timeout=30,
                                  what="the engine's ProcessFailed for the browser", since=mark)
        self.assertEqual([(e["kind"], e["handlers"]) for e in failed], [(BROWSER_PROCESS_EXITED, True)])
        self.wait_onion_page(since=mark, timeout=120)
        again = [e for e in support.after(mark) if e["event"] == "browser"]
        self.assertEqual(len(again), 1, again)
        self.assertNotEqual(again[0]["linux_pid"], old["linux_pid"])
        self.assert_page_shows_the_service()
        self.assertEqual(shell.drive("count-main").stdout.strip(), "1")
        self.assert_no_message_box()

    def assert_page_shows_the_service(self):
        view = support.page(True, STATE["net"].onion_url())
        try:
            self.assertIn(PAGE_HEADING, view.evaluate("document.body.innerText"))
        finally:
            view.close()

if __name__ == "__main__":
    unittest.main()
