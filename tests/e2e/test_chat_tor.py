"""The program as a chat client in Tor mode: the real program against the
private Tor network, the fixture service page (support/chat.py) at the
onion address, a notification service and a tray host of the test's own,
and a recording stand-in for the user's browser.

What differs from the normal web: a link to another site asks first, and
only "Open anyway" reaches the browser; mailto: is refused; there is no
camera or microphone; the save dialog says once that opening a file may
connect outside Tor. The zoom level is this mode's own.

The onion page is plain http, which the engine does not count as a secure
context, so the engine gives it no notifications: the program's own
Notification stands in, in the service's top page only, and its messages
reach the desktop only from there. The frame of another origin tries every
way it has, and nothing of it reaches the notification service."""

import json
import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from support import app, chat, sni_watcher
from support.notify_service import NotifyService
from tornet import Network

QUESTION = "This link opens in your browser, outside Tor."

tmp = net = watcher = notes = program = proc = desktop = window = None
other = None


def setUpModule():
    global tmp, net, watcher, notes, program, proc, desktop, window, other
    app.require_isolation(None)
    tmp = Path(tempfile.mkdtemp(prefix="qm-chat-tor-"))
    net = Network(tmp / "net")
    net.start()
    net.wait_ready(150)
    # Another host name of the same onion service: another origin, reachable through Tor.
    other = f"http://www.{net.onion_host}"
    net.web.pages.update({"/app": chat.page(other), "/frame": chat.frame_page(), "/report": "ok", "/step": "",
                          "/attachment": (200, {"Content-Type": "application/octet-stream",
                                                "Content-Disposition": f'attachment; filename="{chat.DOWNLOAD_NAME}"'},
                                          chat.DOWNLOAD_BODY)})
    watcher = sni_watcher.Watcher().start()
    notes = NotifyService().__enter__()
    program = app.Program("chat-tor")
    desktop = chat.Desktop(program)
    program.confine_tor(net.client_torrc())
    program.store_settings('{"tor":true}')
    # The other mode's zoom is its own; this one's was kept at 150 %.
    profile = os.path.join(program.data_dir, "profile-tor")
    os.makedirs(profile, exist_ok=True)
    with open(os.path.join(profile, "zoom.json"), "w") as out:
        out.write('{"zoom":1.5}\n')
    proc = program.start()
    window = program.wait_window("Tor on", timeout=60)
    chat.wait_reports(paths, [("page", "loaded"), ("page", "clipboard_read"), ("page", "width")], timeout=150)
    # Back to 100 %, so the page's rows lie where the clicks go.
    chat.click_empty(program, window)
    chat.press_keys(program, "ctrl+0")
    app.wait_until(lambda: '"zoom":1' in open(os.path.join(profile, "zoom.json")).read(), 10, what="zoom back to 100 %")


def tearDownModule():
    if proc is not None and proc.poll() is not None:
        print(f"\nthe program ended with {proc.returncode}:\n" + proc.stderr.read().decode(errors="replace")[-4000:])
    for done in (lambda: program.__exit__(None, None, None), lambda: notes.__exit__(), watcher.stop, net.stop,
                 lambda: shutil.rmtree(tmp, ignore_errors=True)):
        try:
            done()
        except Exception:
            pass


def paths():
    return [r.path for r in net.web.requests]


def page_loads():
    return paths().count("/app")


_steps = iter(range(1, 1000))


def step(action, timeout=30):
    """Has the page carry out one of its steps, and waits until it has."""
    n = f"t{next(_steps)}"
    net.web.pages["/step"] = f"{n}:{action}"
    try:
        app.wait_until(lambda: chat.reports(paths()).get(("page", "step")) == ("done", n), timeout,
                       what=f"step {action}")
    finally:
        net.web.pages["/step"] = ""  # a page loaded later must not do it again


def show_window():
    if app.map_state(program.env, window) != "IsViewable":
        sni_watcher.wait_item(proc.pid).click("Open Quillmere")
        app.wait_until(lambda: app.map_state(program.env, window) == "IsViewable", 10, what="the window back")


class ChatTorTest(unittest.TestCase):
    def setUp(self):
        self.loads = page_loads()

    def assert_chat_stayed(self):
        time.sleep(1.5)
        self.assertEqual(page_loads(), self.loads, "the chat page was left or loaded again")
        self.assertIsNone(proc.poll(), "the program ended")

    def test_the_permission_table_in_tor_mode_and_the_zoom_of_this_mode(self):
        got = chat.reports(paths())
        print("\npermissions as the onion page saw them:",
              json.dumps({f"{k[0]}.{k[1]}": v for k, v in sorted(got.items()) if k[0] == "page"}, indent=1))
        rows = {
            ("page", "notification_permission"): ("seen", "granted"),
            ("page", "request_notifications"): ("resolved", '"granted"'),
            ("page", "request_callback"): ("seen", "granted"),
            ("page", "geolocation"): ("rejected", "code 1"),
        }
        for key, want in rows.items():
            with self.subTest(key):
                self.assertEqual(got.get(key), want)
        self.assertIn(got[("page", "clipboard_read")][0], ("threw", "rejected"))
        # 1180 pixels wide at 150 %: about 787 CSS pixels (less a scroll bar).
        width = int(got[("page", "width")][1])
        self.assertTrue(740 <= width <= 790, width)
        # No capture in Tor mode: the page has no way to the camera at all.
        n = "c1"
        net.web.pages["/step"] = f"{n}:camera"
        camera = chat.wait_reports(paths, [("page", "camera")])[("page", "camera")]
        net.web.pages["/step"] = ""
        self.assertIn(camera[0], ("threw", "rejected"), camera)
        self.assertEqual(chat.dialog_texts(proc.pid), [])

    def test_a_notification_from_the_onion_reaches_the_desktop_and_its_click_raises_the_hidden_window(self):
        app.request_close(program.env, window)
        app.wait_until(lambda: app.map_state(program.env, window) != "IsViewable", 10, what="the window hidden")
        try:
            step("notify")
            shown = notes.wait_event(lambda e: e["event"] == "notify" and e["summary"] == "New message", 30,
                                     "the page's notification")
            chat.assert_shown_by_the_program(self, shown)
            self.assertNotIn("suppress-sound", shown["hints"])
            app.wait_until(lambda: chat.reports(paths()).get(("page", "notification")) == ("shown", ""), 30,
                           what="the page's show event")
            self.assertEqual(app.map_state(program.env, window), "IsUnMapped")

            notes.click(shown["id"])
            app.wait_until(lambda: app.map_state(program.env, window) == "IsViewable", 10, what="the window shown")
            app.wait_until(lambda: chat.reports(paths())[("page", "notification")][0] == "clicked", 30,
                           what="the page's click handler")
            self.assertEqual(chat.wait_reports(paths, [("page", "visibility")])[("page", "visibility")],
                             ("seen", "visible"))
            # A notification the page takes back leaves the desktop too.
            step("retract")
            taken = notes.wait_event(lambda e: e["event"] == "notify" and e["summary"] == "Taken back", 30,
                                     "the second notification")
            notes.wait_event(lambda e: e == {"event": "close", "id": taken["id"]}, 30, "its closing")
        finally:
            show_window()
        self.assert_chat_stayed()

    def test_a_notification_with_the_tag_of_an_earlier_one_takes_its_place(self):
        step("tagged")
        first = notes.wait_event(lambda e: e["event"] == "notify" and e["summary"] == "First in thread", 30,
                                 "the first of the thread")
        second = notes.wait_event(lambda e: e["event"] == "notify" and e["summary"] == "Second in thread", 30,
                                  "the second of the thread")
        self.assertEqual((first["replaces"], second["replaces"], second["id"]), (0, first["id"], first["id"]))
        self.assertEqual(second["hints"].get("suppress-sound"), True)
        notes.click(second["id"])
        key = ("page", "tagged")
        clicks = lambda: [r[key] for r in map(lambda p: chat.reports([p]), paths()) if key in r]
        app.wait_until(clicks, 30, what="the page's click handler")
        time.sleep(1)
        self.assertEqual(clicks(), [("clicked", "second")])
        self.assert_chat_stayed()

    def test_a_frame_of_another_origin_gets_no_notification_shown(self):
        keys = [("frame", what) for what in ("notify", "top_notify", "handler_guess", "handler_none")]
        got = chat.wait_reports(paths, keys, timeout=60)
        print("\nthe frame's tries:", {k[1]: got[k] for k in keys})
        time.sleep(2)
        self.assertEqual([n for n in notes.shown() if n["summary"] == "From the frame"], [])
        self.assertEqual(got[("frame", "top_notify")][0], "threw")
        for what in ("handler_guess", "handler_none"):
            self.assertEqual(got[("frame", what)], ("rejected", "Error: refused"), what)

    def test_a_link_to_another_site_asks_first_and_only_open_anyway_opens_it(self):
        target = f"{other}/elsewhere"
        for answer in ("Cancel", "Copy link", "Open anyway"):
            with self.subTest(answer):
                chat.click_row(program, window, "external")
                app.find_accessible(lambda node, role, name: role == "label" and name == QUESTION, 15,
                                    pid=proc.pid, what="the question")
                app.find_accessible(lambda node, role, name: role == "label" and name == target, 5,
                                    pid=proc.pid, what="the link's address in the question")
                for name in ("Copy link", "Open anyway", "Cancel"):
                    chat.find_button(proc.pid, name, 5)
                app.press(chat.find_button(proc.pid, answer))
                app.wait_until(lambda: chat.dialog_texts(proc.pid) == [], 10, what="the question gone")
                if answer == "Open anyway":
                    app.wait_until(lambda: desktop.opened() == [target], 10, what="the browser")
                else:
                    time.sleep(1)
                    self.assertEqual(desktop.opened(), [])
                if answer == "Copy link":
                    self.assertEqual(chat.clipboard_text(program.env), target)
        self.assert_chat_stayed()
        self.assertNotIn("/elsewhere", paths())

    def test_mail_and_file_links_are_refused_without_a_question(self):
        opened = desktop.opened()
        for row in ("mail", "file"):
            chat.click_row(program, window, row)
        self.assert_chat_stayed()
        self.assertEqual(chat.dialog_texts(proc.pid), [])
        self.assertEqual(desktop.opened(), opened)

    def test_the_save_dialog_says_once_that_a_file_may_connect_outside_tor(self):
        titles = []
        for _ in range(2):
            chat.click_row(program, window, "download")
            dialog = app.find_accessible(lambda node, role, name: role == "file chooser" and name.startswith("Save"),
                                         30, pid=proc.pid, what="the save dialog")
            titles.append(dialog.name)
            app.press(chat.find_button(proc.pid, "Cancel"))
            app.wait_until(lambda: chat.dialog_texts(proc.pid) == [], 10, what="the dialog gone")
        self.assertEqual(titles, ["Save \u201creport.txt\u201d \u2014 Opening a downloaded file may connect to the "
                                  "internet outside Tor.", "Save \u201creport.txt\u201d"])
        time.sleep(1)
        self.assertEqual(desktop.files_named("report"), [])
        self.assert_chat_stayed()


if __name__ == "__main__":
    unittest.main()
