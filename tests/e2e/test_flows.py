"""Whole flows of the real program against a real Tor on the private loopback
network (tornet), as a user sees them: the first start in Tor mode up to the
onion page, Tor ending early, the ways out of the program and an immediate
start after them, and switches between the modes with each mode's cookies and
storage kept apart.

The page and the menu bar are read and driven through the accessibility bus,
the tray through its D-Bus interfaces. One network serves the whole module.

    tests/e2e/isolated.sh /usr/bin/python3 -m unittest -v test_flows     # from tests/e2e
"""

import contextlib
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import app, atspi, sni_watcher  # noqa: E402
from tornet import PAGE_HEADING, Network  # noqa: E402

TITLE = "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 "
CONNECTED = "Connected. Opening Quillmere\u2026"
STALL = "Tor is taking too long to connect. Your network may block Tor."
ERROR_COLOUR = (0xFB, 0x71, 0x85)
PUBLIC_HEADING = "Public flow page"
LOCK_ERROR = "[err] No, it's still there.  Exiting."


def storage_page(title, key):
    """A page that reads its cookie and its localStorage entry, sets both on a
    first visit (to a value of its own making), shows what it found and
    reports it to its server as GET /report?found_cookies=…&found_storage=…&set=…"""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title></head>
<body><h1>{title}</h1><p id="found">reading…</p>
<script>
(function () {{
  var key = "{key}";
  var cookies = document.cookie;
  var storage = {{}};
  for (var i = 0; i < localStorage.length; i++) {{
    var k = localStorage.key(i);
    storage[k] = localStorage.getItem(k);
  }}
  var set = "";
  if (cookies.indexOf(key + "=") < 0 && !(key in storage)) {{
    set = key + Math.random().toString(36).slice(2, 12);
    document.cookie = key + "=" + set + "; max-age=31536000; path=/";
    localStorage.setItem(key, set);
  }}
  var found = "cookies=[" + cookies + "] storage=" + JSON.stringify(storage);
  document.getElementById("found").textContent = found;
  var q = new URLSearchParams({{found_cookies: cookies, found_storage: JSON.stringify(storage), set: set}});
  fetch("/report?" + q.toString(), {{cache: "no-store"}});
}})();
</script></body></html>
"""


ONION_KEY, WEB_KEY = "qmtor", "qmweb"
ONION_PAGE = storage_page(PAGE_HEADING, ONION_KEY)
PUBLIC_PAGE = storage_page(PUBLIC_HEADING, WEB_KEY)

net = None
server = None
watcher = None
workdir = None


def setUpModule():
    global net, server, watcher, workdir
    app.require_isolation(None)
    workdir = tempfile.mkdtemp(prefix="qm-flows-net-")
    net = Network(os.path.join(workdir, "net"))
    # The onion service's /app keeps the heading the network's own probe looks for.
    net.web.pages["/app"] = ONION_PAGE
    net.web.pages["/report"] = ""
    started = time.monotonic()
    net.start()
    net.wait_ready(150)
    print(f"\nflows: network ready after {time.monotonic() - started:.1f}s", file=sys.stderr)
    server = app.PublicServer(pages={"/app": PUBLIC_PAGE, "/report": ""})
    watcher = sni_watcher.Watcher().start()


def tearDownModule():
    for thing in (watcher, server, net):
        if thing is not None:
            with contextlib.suppress(Exception):
                thing.stop() if thing is not server else thing.close()
    if workdir:
        shutil.rmtree(workdir, ignore_errors=True)


# ------------------------------------------------------------------ helpers

def new_program(name, mode="tor", torrc=None):
    """A program with a fresh home, confined to the private network (or to
    torrc), in the given mode, writing its timeline (QM_TIMELINE) to
    timeline(program); the instances it relaunches append to it."""
    program = app.Program(name)
    program.env = atspi.accessible_env(program.env)
    program.env["QM_TIMELINE"] = timeline(program)
    program.confine_tor(torrc if torrc is not None else net.client_torrc())
    program.store_settings('{"tor":true}' if mode == "tor" else '{"tor":false}')
    return program


def only_instance(program, timeout=30, not_pid=None):
    """The pid of the one running instance of the program (other than not_pid)."""
    def one():
        pids = [p for p in program.program_pids() if p != not_pid]
        return pids[0] if len(pids) == 1 else None
    return app.wait_until(one, timeout, interval=0.1, what="one running instance")


def timeline(program):
    return os.path.join(program.home, "timeline")


def moments(program, since_ns=0):
    """The program's timeline from time.monotonic_ns() `since_ns` on, as
    (ns, event) in order (the program's steady clock is CLOCK_MONOTONIC too)."""
    out = []
    with contextlib.suppress(FileNotFoundError), open(timeline(program), encoding="utf-8", errors="replace") as f:
        for line in f:
            tag, _, rest = line.rstrip("\n").partition(" ")
            ns, _, event = rest.partition(" ")
            if tag == "qm-timeline" and ns.isdigit() and int(ns) >= since_ns:
                out.append((int(ns), event))
    return out


def page_told(program, since_ns=0):
    """Every answer the connecting page had to its tor_status calls since
    `since_ns`, in order, as dicts: what its status line showed next, each
    for as long as the next poll, however short."""
    prefix = "page told "
    return [json.loads(event[len(prefix):]) for _ns, event in moments(program, since_ns)
            if event.startswith(prefix)]


def shown_text(answer):
    """The status line's text for a tor_status answer without a failure or notice."""
    if answer["progress"] >= 100:
        return CONNECTED
    return f"{answer['progress']}% \u00b7 {answer['status'] or 'connecting'}"


def steps_before_connected(told):
    """The percentages the page showed, in order and each once, up to (not
    with) its first 100 %."""
    steps = []
    for answer in told:
        if answer["progress"] >= 100:
            break
        if not steps or steps[-1] != answer["progress"]:
            steps.append(answer["progress"])
    return steps


def status_line(pid, timeout=20):
    return app.find_accessible(lambda node, role, name: role == "status bar", timeout, pid=pid,
                               what="the connecting page's status line")


def heading(pid, text, timeout=30):
    return app.find_accessible(lambda node, role, name: role == "heading" and name == text, timeout, pid=pid,
                               what=f"the heading {text!r}")


def button(pid, name, timeout=10):
    return app.find_accessible(lambda node, role, name_: role == "push button" and name_ == name, timeout,
                               pid=pid, what=f"the button {name!r}")


def showing(node):
    import pyatspi
    node.clearCache() if hasattr(node, "clearCache") else None
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def onion_gets(since):
    """GET /app requests for the onion host since time.time() `since`."""
    return [r for r in net.web.requests
            if r.path == "/app" and r.time >= since and r.header("Host") == net.onion_host]


def wait_onion_page(pid, since, timeout=60):
    """Waits until the program `pid` shows the onion page it fetched after `since`."""
    request = net.web.wait_for(lambda r: r.path == "/app" and r.time >= since
                               and r.header("Host") == net.onion_host, timeout)
    if request is None:
        raise AssertionError(f"no GET /app for {net.onion_host} within {timeout}s")
    heading(pid, PAGE_HEADING)
    return request


def timeline_since(program, since_ns):
    """The program's timeline since `since_ns` without the page's answers, as
    "<seconds> <event>" (for a failure's message)."""
    return [f"{(ns - since_ns) / 1e9:.2f}s {e}" for ns, e in moments(program, since_ns)
            if not e.startswith("page told ")]


def bootstrap_steps(program, since_ns=0):
    """The percentages Tor reported since `since_ns`, in order, as the
    program's bootstrap monitor read them."""
    return [int(m.group(1)) for _ns, e in moments(program, since_ns) if (m := re.fullmatch(r"bootstrap (\d+) %", e))]


def follow_page(program, pid, since, since_ns, timeout=60):
    """Samples the connecting page's status line every 100 ms, while there is
    one, until the program fetched the onion page after `since` (time.time())
    and the page has gone (or 3 s more have passed). Returns the distinct
    texts sampled in order, when (time.monotonic()) the fetch was seen or
    None, and what the page was told since `since_ns` (page_told), which
    holds every step it showed where sampling can miss a short one.

    A start whose Tor is ready before the web engine has the page up goes
    straight to the onion page: a restart on a data folder that holds the
    network's directory (Tor then needs about a second) may never show the
    page at all, and then nothing is sampled and nothing was told."""
    def find_line():
        for node, role, _name in app.accessibles(pid):
            if role == "status bar":
                return node
        return None
    line, looked = None, 0.0
    seen = []
    onion_at = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if line is None and time.monotonic() - looked > 0.25:
            line, looked = find_line(), time.monotonic()
        text = app.accessible_text(line) if line is not None else ""
        if text and (not seen or seen[-1] != text):
            seen.append(text)
        if onion_at is None and onion_gets(since):
            onion_at = time.monotonic()
        if onion_at is not None and (not text or time.monotonic() - onion_at > 3):
            break
        time.sleep(0.1)
    return seen, onion_at, page_told(program, since_ns)


def reports(requests, since):
    """The /report queries (as dicts of single values) sent since `since`."""
    out = []
    for path, when in requests:
        if path.startswith("/report?") and when >= since:
            query = urllib.parse.parse_qs(path.split("?", 1)[1], keep_blank_values=True)
            out.append({k: v[0] for k, v in query.items()})
    return out


def onion_report(since, timeout=60):
    found = app.wait_until(lambda: reports([(r.path, r.time) for r in net.web.requests], since), timeout,
                           interval=0.1, what="the onion page's report")
    return found[0]


def public_report(since, timeout=30):
    found = app.wait_until(lambda: reports([(r["path"], r["time"]) for r in server.requests], since), timeout,
                           interval=0.1, what="the public page's report")
    return found[0]


def error_coloured(png, box):
    """Whether the screenshot holds text in the page's error colour inside box (x, y, w, h)."""
    import subprocess
    x, y, w, h = box
    out = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    for match in re.finditer(r"#([0-9A-Fa-f]{6})", out):
        r, g, b = (int(match.group(1)[i:i + 2], 16) for i in (0, 2, 4))
        if max(abs(r - ERROR_COLOUR[0]), abs(g - ERROR_COLOUR[1]), abs(b - ERROR_COLOUR[2])) <= 12:
            return True
    return False


def extents(node):
    import pyatspi
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def screenshot_page(program, name, mode_word, timeout=15):
    """A screenshot once the window paints a served page (white, where the
    connecting page is dark and an unpainted view grey): the web view paints
    a moment after its content changes."""
    wid = program.wait_window(mode_word)
    x, y, w, h = app.window_geometry(program.env, wid)

    def shot():
        path = program.screenshot(name)
        return path if app.pixel(path, x + w // 2, y + h - 20) == "#ffffff" else None
    return app.wait_until(shot, timeout, interval=0.5, what=f"the page painted in {name}")


def files_holding(folder, needle):
    """Files under folder whose bytes contain needle (as UTF-8 or as UTF-16)."""
    forms = [needle.encode(), needle.encode("utf-16-le")]
    found = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with contextlib.suppress(OSError), open(path, "rb") as f:
                data = f.read()
                if any(form in data for form in forms):
                    found.append(os.path.relpath(path, folder))
    return found


def wait_gone(pids, started, timeout):
    """Seconds from time.monotonic() `started` until none of pids runs; fails
    unless that happens within timeout of `started`."""
    app.wait_until(lambda: not any(app.pid_alive(p) for p in pids), max(0.0, started + timeout - time.monotonic()),
                   interval=0.005, what=f"Tor {pids} to end")
    gone = time.monotonic() - started
    if gone > timeout:
        raise AssertionError(f"Tor {pids} ended {gone:.2f}s after the program went, not within {timeout}s")
    return gone


class Flows(unittest.TestCase):
    def test_first_start_bootstraps_through_real_steps_to_the_onion_page(self):
        # On the loopback network Tor bootstraps in a second or two, often
        # before a busy machine's web engine has the page up and polling.
        # With the authorities held, a first start cannot get past its first
        # handshake: the page must show the step Tor stands at, in Tor's
        # words; once they go on, the steps that follow, then the onion page.
        with new_program("flows-first") as program:
            since, since_ns = time.time(), time.monotonic_ns()

            def held_step():
                # Two answers in a row at the step Tor stands at: the page
                # shows it, and goes on asking while Tor stands still.
                told, tor = page_told(program, since_ns), bootstrap_steps(program, since_ns)
                last = told[-2:]
                held = len(last) == 2 and last[0] == last[1] and tor and last[1]["progress"] == tor[-1]
                return last[1] if held and last[1]["status"] else None

            with net.authorities_held():
                proc = program.start()
                try:
                    # Within the 25 s after which a start below 10 % is called blocked.
                    held = app.wait_until(held_step, 20, interval=0.1, what="the page showing the step Tor is at")
                except AssertionError as error:
                    raise AssertionError(f"{error}; the program's timeline: {timeline_since(program, since_ns)}; "
                                         f"the last answers to the page: {page_told(program, since_ns)[-3:]}") from None
                held_tor = bootstrap_steps(program, since_ns)
            released = time.monotonic()
            seen, onion_at, told = follow_page(program, proc.pid, since, since_ns)
            steps = steps_before_connected(told)
            tor_steps = bootstrap_steps(program, since_ns)
            print(f"\nflows: held at {held['progress']}% ({held['status']}), Tor's steps then {held_tor}; "
                  f"status line texts sampled {seen}; percentages the page showed {steps} in {len(told)} answers; "
                  f"Tor's steps {tor_steps}", file=sys.stderr)
            self.assertIsNotNone(onion_at, f"the onion page was never fetched; the page was told {told}; "
                                           f"the program's timeline: {timeline_since(program, since_ns)}")
            self.assertEqual([a for a in told if a["failed"] or "notice" in a], [], told)
            self.assertLess(held["progress"], 75, f"Tor had its directory while the authorities were held: {held}")
            self.assertIn(held["progress"], steps, told)
            # Each percentage shown is one Tor reported (or the record's 0
            # before Tor's first line), in Tor's order, never going down.
            self.assertEqual([p for p in steps if p != 0 and p not in tor_steps], [], f"{told} against {tor_steps}")
            self.assertEqual(steps, sorted(steps), f"the percentages went down: {told}")
            # What the status line was seen to say through the accessibility
            # bus is what the page was told: the answers are what it showed.
            shown = {"Starting Tor\u2026"} | {shown_text(a) for a in told}
            self.assertEqual([t for t in seen if t not in shown], [], f"sampled {seen}, told {told}")

            request = wait_onion_page(proc.pid, since)
            page_shown = time.monotonic() - released
            self.assertEqual(request.header("Host"), net.onion_host)
            self.assertEqual(request.method, "GET")
            self.assertEqual(program.window_title(program.wait_window("Tor on")), TITLE + "Tor on")
            self.assertIsNone(proc.poll())
            screenshot_page(program, "flows-first-onion-page", "Tor on")
            print(f"flows: authorities back to onion page {page_shown:.1f}s", file=sys.stderr)

    def test_every_step_tor_takes_once_the_page_asks_reaches_the_page(self):
        # Tor here can take several steps between two of the page's polls;
        # the page still hears each, up to 100 %, before the onion page.
        with new_program("flows-steps") as program:
            since, since_ns = time.time(), time.monotonic_ns()
            proc = program.start()
            wait_onion_page(proc.pid, since)
            events = moments(program, since_ns)
            asked = next((i for i, (_ns, e) in enumerate(events) if e.startswith("page told ")), None)
            self.assertIsNotNone(asked, f"the page never asked; the timeline: {events}")
            taken = [int(m.group(1)) for _ns, e in events[asked:] for m in [re.fullmatch(r"bootstrap (\d+) %", e)] if m]
            told = [a["progress"] for a in page_told(program, since_ns)]
            print(f"\nflows: steps Tor took after the first poll {taken}; the page was told {told}", file=sys.stderr)
            self.assertIn(100, taken, events)
            self.assertEqual([p for p in taken if p not in told], [], f"steps the page never heard; told {told}")

    def test_tor_ending_early_shows_the_failure_and_both_ways_out(self):
        # DisableNetwork keeps the program's Tor below 100 % until it is killed.
        cases = [
            # button, what the relaunched instance shows
            ("Try again", "tor"),
            ("Use the normal web instead", "web"),
        ]
        for choice, then in cases:
            with self.subTest(choice), new_program(f"flows-early-{then}", torrc="DisableNetwork 1\n") as program:
                proc = program.start()
                program.wait_window("Tor on")
                line = status_line(proc.pid)
                app.wait_until(lambda: re.match(r"\d+% \u00b7 ", app.accessible_text(line)), 20,
                               what="a percentage on the page")
                tors = app.wait_until(program.tor_pids, 10, what="the program's Tor")
                self.assertEqual(len(tors), 1, tors)
                os.kill(tors[0], signal.SIGKILL)

                text = app.wait_until(lambda: (t := app.accessible_text(line)).startswith("Tor stopped") and t,
                                      10, what="the failure on the page")
                self.assertRegex(text, r"^Tor stopped after \d+s\. ")
                retry, web = button(proc.pid, "Try again"), button(proc.pid, "Use the normal web instead")
                self.assertTrue(showing(retry) and showing(web), "both buttons must be visible")
                # The web view paints a moment after its content changes.
                box = extents(line)
                app.wait_until(lambda: error_coloured(program.screenshot(f"flows-early-failure-{then}"), box), 15,
                               interval=0.5, what="the failure painted in the error colour")
                time.sleep(1.2)  # polling has stopped: the text stays
                self.assertEqual(app.accessible_text(line), text)

                if then == "tor":
                    program.confine_tor(net.client_torrc())  # the user's network works again
                since = time.time()
                app.press(retry if then == "tor" else web)
                self.assertEqual(proc.wait(timeout=20), 0)
                self.assertEqual(program.read_settings(), '{"tor":%s}' % ("true" if then == "tor" else "false"))
                pid = only_instance(program, not_pid=proc.pid)
                if then == "tor":
                    wait_onion_page(pid, since)
                else:
                    heading(pid, PUBLIC_HEADING)
                    self.assertEqual(program.tor_pids(), [])
                screenshot_page(program, f"flows-early-after-{then}", "Tor on" if then == "tor" else "Normal web")

    def test_every_way_out_ends_tor_at_once_and_a_new_start_finds_its_data_folder_free(self):
        cases = ["tray quit", "switch", "kill -9"]
        figures, answers = {}, {}
        for case in cases:
            with self.subTest(case), new_program(f"flows-out-{case.replace(' ', '-')}") as program:
                since = time.time()
                proc = program.start()
                wait_onion_page(proc.pid, since)
                item = sni_watcher.wait_item(proc.pid)
                tors = program.tor_pids()
                self.assertEqual(len(tors), 1, tors)

                since, since_ns = time.time(), time.monotonic_ns()
                t0 = time.monotonic()
                if case == "tray quit":
                    item.click("Quit")
                    gone = wait_gone(tors, t0, 1.0)
                    self.assertEqual(proc.wait(timeout=10), 0)
                elif case == "switch":
                    # A switch whose new instance comes up in Tor mode again, as "Try again" does:
                    # the tray switches to the normal web, and the setting goes back to Tor mode
                    # while the new instance is still in its wait.
                    item.click("Connect through Tor")
                    gone = wait_gone(tors, t0, 1.0)
                    app.wait_until(lambda: program.read_settings() == '{"tor":false}', 1.0, interval=0.005,
                                   what="the stored switch")
                    program.store_settings('{"tor":true}')
                    self.assertEqual(proc.wait(timeout=10), 0)
                else:
                    os.kill(proc.pid, signal.SIGKILL)
                    gone = wait_gone(tors, t0, 1.0)
                    proc.wait(timeout=10)
                figures[case] = gone
                if case != "switch":
                    self.assertEqual(program.tor_pids(), [])
                    program.start()  # at once, in Tor mode, on the same data folder

                pid = only_instance(program, not_pid=proc.pid)
                new_tors = app.wait_until(program.tor_pids, 15, what="the new instance's Tor")
                self.assertNotEqual(new_tors, tors)
                seen, onion_at, told = follow_page(program, pid, since, since_ns)
                self.assertIsNotNone(onion_at, f"no onion page after the new start; the page was told {told}; "
                                               f"the program's timeline: {timeline_since(program, since_ns)}")
                self.assertEqual([a for a in told if a["failed"] or "notice" in a], [], told)
                self.assertFalse([t for t in seen if "Tor stopped" in t or "[err]" in t], seen)
                answers[case] = len(told)
                wait_onion_page(pid, since)
                self.assertEqual(program.tor_pids(), new_tors, "the new Tor ended: was its data folder locked?")
                screenshot_page(program, f"flows-out-{case.replace(' ', '-')}-restarted", "Tor on")
        print("\nflows: Tor gone after " + ", ".join(f"{k}: {v * 1000:.0f} ms" for k, v in figures.items())
              + "; the new start's page answered " + ", ".join(f"{k}: {v} times" for k, v in answers.items()),
              file=sys.stderr)

    def test_switches_keep_each_modes_cookies_and_storage_apart(self):
        with new_program("flows-roundtrip") as program:
            since = time.time()
            proc = program.start()
            wait_onion_page(proc.pid, since)
            first_tor = onion_report(since)
            self.assertEqual((first_tor["found_cookies"], first_tor["found_storage"]), ("", "{}"))
            tor_value = first_tor["set"]
            self.assertTrue(tor_value.startswith(ONION_KEY), first_tor)
            # The page's script has run (it reported); give the engine a moment to write.
            time.sleep(1.0)

            # Steps: how to switch, the mode it leads to, and what that mode must find.
            steps = [
                ("menu bar", "web", None),
                ("tray", "tor", (ONION_KEY, "tor")),
                ("tray", "web", (WEB_KEY, "web")),
                ("menu bar", "tor", (ONION_KEY, "tor")),
            ]
            values = {"tor": tor_value}
            pid = proc.pid
            timings = []
            for how, mode, expect in steps:
                since = time.time()
                t0 = time.monotonic()
                if how == "menu bar":
                    current = "Connection: Tor ON" if mode == "web" else "Connection: Tor OFF"
                    target = "Tor off (normal web)" if mode == "web" else "Tor on"
                    self.assertTrue(atspi.MenuBar(pid).entry(current, target).click())
                else:
                    sni_watcher.wait_item(pid).click("Connect through Tor")
                pid = only_instance(program, not_pid=pid)
                program.wait_window("Tor on" if mode == "tor" else "Normal web")
                if mode == "tor":
                    wait_onion_page(pid, since)
                    found = onion_report(since)
                else:
                    heading(pid, PUBLIC_HEADING)
                    found = public_report(since)
                    self.assertEqual(program.tor_pids(), [])
                timings.append(f"{how} to {mode}: {time.monotonic() - t0:.1f}s")
                if expect is None:
                    # The normal web's first visit: nothing of the Tor mode's there.
                    self.assertEqual((found["found_cookies"], found["found_storage"]), ("", "{}"), found)
                    self.assertTrue(found["set"].startswith(WEB_KEY), found)
                    values["web"] = found["set"]
                    time.sleep(1.0)
                else:
                    key, owner = expect
                    want = values[owner]
                    self.assertEqual(found["found_cookies"], f"{key}={want}", f"{how} to {mode}: {found}")
                    self.assertEqual(found["found_storage"], '{"%s":"%s"}' % (key, want), f"{how} to {mode}")
                    self.assertEqual(found["set"], "")
                screenshot_page(program, f"flows-roundtrip-{len(timings)}-{mode}",
                                "Tor on" if mode == "tor" else "Normal web")
            print("\nflows: " + "; ".join(timings), file=sys.stderr)

            # On disk: each profile holds its own values and nothing of the other's.
            tor_profile = os.path.join(program.data_dir, "profile-tor")
            web_profile = os.path.join(program.data_dir, "profile-web")
            self.assertTrue(files_holding(tor_profile, values["tor"]))
            self.assertTrue(files_holding(web_profile, values["web"]))
            self.assertEqual(files_holding(tor_profile, values["web"]), [])
            self.assertEqual(files_holding(web_profile, values["tor"]), [])
            self.assertEqual(files_holding(web_profile, net.onion_host), [])


if __name__ == "__main__":
    unittest.main()
