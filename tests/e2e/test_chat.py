"""The program as a chat client over the normal web: the real program, the
fixture service page (support/chat.py) on the loopback service, a
notification service and a tray host of the test's own on the session bus,
and a recording stand-in for the user's browser.

One program runs for the whole module; each test leaves it on the service's
page as it found it."""

import json
import os
import time
import unittest

from support import app, atspi, chat, sni_watcher
from support.notify_service import NotifyService

OTHER = "http://localhost:18080"  # the same server under another origin
SERVICE = f"http://127.0.0.1:{app.PUBLIC_PORT}"

server = watcher = notes = program = proc = desktop = window = None


def setUpModule():
    global server, watcher, notes, program, proc, desktop, window
    app.require_isolation(None)
    server = app.PublicServer({"/app": chat.page(OTHER), "/frame": chat.frame_page(), "/report": "ok", "/step": "",
                               "/attachment": chat.DOWNLOAD_BODY, "/signin": "<title>Sign in</title><p>sign in"})
    server.headers["/attachment"] = {"Content-Type": "application/octet-stream",
                                     "Content-Disposition": f'attachment; filename="{chat.DOWNLOAD_NAME}"'}
    watcher = sni_watcher.Watcher().start()
    notes = NotifyService().__enter__()
    program = app.Program("chat-web")
    desktop = chat.Desktop(program)
    program.store_settings('{"tor":false}')
    proc = program.start()
    window = program.wait_window("Normal web")
    chat.wait_reports(paths, [("page", "loaded"), ("frame", "notify"), ("page", "clipboard_read")])


def tearDownModule():
    if proc is not None and proc.poll() is not None:
        print(f"\nthe program ended with {proc.returncode}:\n" + proc.stderr.read().decode(errors="replace")[-4000:])
    for done in (lambda: program.__exit__(None, None, None), lambda: notes.__exit__(), watcher.stop, server.close):
        try:
            done()
        except Exception:
            pass


def paths():
    return list(server.paths())


_steps = iter(range(1, 1000))


def step(action, timeout=15):
    """Has the page carry out one of its steps, and waits until it has."""
    n = str(next(_steps))
    server.pages["/step"] = f"{n}:{action}"
    try:
        app.wait_until(lambda: chat.reports(paths()).get(("page", "step")) == ("done", n), timeout,
                       what=f"step {action}")
    finally:
        server.pages["/step"] = ""  # a page loaded later must not do it again


def page_loads():
    return paths().count("/app")


class ChatWebTest(unittest.TestCase):
    def setUp(self):
        # A test that failed half-way may have left the window hidden.
        if app.map_state(program.env, window) != "IsViewable":
            sni_watcher.wait_item(proc.pid).click("Open Quillmere")
            app.wait_until(lambda: app.map_state(program.env, window) == "IsViewable", 10, what="the window back")
        self.loads = page_loads()

    def assert_chat_stayed(self):
        time.sleep(1.5)
        self.assertEqual(page_loads(), self.loads, "the chat page was left or loaded again")
        self.assertEqual(proc.poll(), None, "the program ended")

    def test_permission_table_row_by_row_for_the_service_and_a_frame_of_another_origin(self):
        got = chat.reports(paths())
        print("\npermissions as the pages saw them:",
              json.dumps({f"{k[0]}.{k[1]}": v for k, v in sorted(got.items()) if k[1] != "step"}, indent=1))
        denied = "NotAllowedError"
        rows = {
            # The service's own page: notifications without a prompt; camera
            # and microphone are asked; the rest denied.
            ("page", "notification_permission"): ("seen", "granted"),
            ("page", "query_notifications"): ("resolved", '"granted"'),
            ("page", "query_camera"): ("resolved", '"prompt"'),
            ("page", "query_microphone"): ("resolved", '"prompt"'),
            ("page", "query_geolocation"): ("resolved", '"denied"'),
            ("page", "geolocation"): ("rejected", "code 1"),
            # A frame of another origin: nothing.
            ("frame", "notification_permission"): ("seen", "default"),
            ("frame", "request_notifications"): ("resolved", '"denied"'),
            ("frame", "query_camera"): ("resolved", '"denied"'),
            ("frame", "query_microphone"): ("resolved", '"denied"'),
            ("frame", "query_geolocation"): ("resolved", '"denied"'),
            ("frame", "geolocation"): ("rejected", "code 1"),
        }
        for key, want in rows.items():
            with self.subTest(key):
                self.assertEqual(got.get(key), want)
        for who in ("page", "frame"):
            self.assertEqual(got[(who, "clipboard_read")][0], "rejected")
            self.assertIn(denied, got[(who, "clipboard_read")][1])
        # The frame's notification never reached the desktop.
        self.assertEqual([n for n in notes.shown() if n["summary"] == "From the frame"], [])

    def test_a_notification_reaches_the_desktop_and_its_click_raises_the_hidden_window(self):
        app.request_close(program.env, window)
        app.wait_until(lambda: app.map_state(program.env, window) != "IsViewable", 10, what="the window hidden")
        step("notify")
        shown = notes.wait_event(lambda e: e["event"] == "notify" and e["summary"] == "New message", 10,
                                 "the page's notification")
        chat.assert_shown_by_the_program(self, shown)
        self.assertEqual(app.map_state(program.env, window), "IsUnMapped")

        notes.click(shown["id"])
        app.wait_until(lambda: app.map_state(program.env, window) == "IsViewable", 10, what="the window shown")
        got = chat.wait_reports(paths, [("page", "notification")])
        app.wait_until(lambda: chat.reports(paths())[("page", "notification")][0] == "clicked", 10,
                       what="the page's click handler")
        self.assertEqual(chat.wait_reports(paths, [("page", "visibility")])[("page", "visibility")], ("seen", "visible"))
        # A notification the page takes back leaves the desktop too.
        step("retract")
        taken = notes.wait_event(lambda e: e["event"] == "notify" and e["summary"] == "Taken back", 10,
                                 "the second notification")
        notes.wait_event(lambda e: e == {"event": "close", "id": taken["id"]}, 10, "its closing")
        self.assert_chat_stayed()

    def test_links_to_other_sites_open_in_the_browser_and_the_chat_stays(self):
        for row in ("external", "blank", "open"):
            chat.click_row(program, window, row)
            time.sleep(0.7)
        want = [f"{OTHER}/elsewhere", f"{OTHER}/blank", f"{OTHER}/opened"]
        app.wait_until(lambda: desktop.opened() == want, 10, what=f"the browser to get {want}, got {desktop.opened()}")
        self.assert_chat_stayed()
        self.assertFalse({"/elsewhere", "/blank", "/opened"} & set(paths()), "the window loaded a link itself")
        self.assertEqual(desktop.opened(), want)
        desktop_before = len(desktop.opened())
        # mailto: asks; Cancel opens nothing. file: is refused without a word.
        chat.click_row(program, window, "mail")
        alert = app.find_accessible(
            lambda node, role, name: role == "label" and name == "Open your mail program to write to someone@example.org?",
            10, pid=proc.pid, what="the mail question")
        self.assertIsNotNone(alert)
        app.press(chat.find_button(proc.pid, "Cancel"))
        chat.click_row(program, window, "file")
        self.assert_chat_stayed()
        self.assertEqual(chat.dialog_texts(proc.pid), [])
        self.assertEqual(len(desktop.opened()), desktop_before)

    def test_a_page_started_navigation_stays_and_back_to_quillmere_returns(self):
        step("away")
        app.wait_until(lambda: "/signin" in paths(), 10, what="the sign-in page")
        bar = atspi.MenuBar(proc.pid)
        app.wait_until(lambda: bar.document_title() == "Sign in", 10, what="the window on the sign-in page")
        self.assertEqual(desktop.opened()[-1:] != [f"{OTHER}/signin"], True)
        bar.entry("Connection: Tor OFF", "Back to Quillmere").click()
        app.wait_until(lambda: page_loads() == self.loads + 1, 10, what="the service's page again")
        app.wait_until(lambda: bar.document_title() == "Chat fixture", 10, what="the window back on the service")
        # On the service, the item leads nowhere.
        bar.entry("Connection: Tor OFF", "Back to Quillmere").click()
        time.sleep(1.5)
        self.assertEqual(page_loads(), self.loads + 1)

    def test_a_download_writes_nothing_until_saved_and_a_cancel_leaves_nothing(self):
        chat.click_row(program, window, "download")
        dialog = app.find_accessible(lambda node, role, name: role == "file chooser" and name.startswith("Save"),
                                     15, pid=proc.pid, what="the save dialog")
        # The path parts are gone from the offered name; nothing of the file
        # exists anywhere while the dialog waits, though the service has sent it all.
        self.assertEqual(dialog.name, "Save \u201creport.txt\u201d")
        self.assertIn("/attachment", paths())
        time.sleep(1)
        self.assertEqual(desktop.files_named("report"), [])
        app.press(chat.find_button(proc.pid, "Cancel"))
        time.sleep(1.5)
        self.assertEqual(desktop.files_named("report"), [])

        chat.click_row(program, window, "download")
        app.find_accessible(lambda node, role, name: role == "file chooser" and name.startswith("Save"),
                            15, pid=proc.pid, what="the save dialog again")
        app.press(chat.find_button(proc.pid, "Save"))
        saved = os.path.join(desktop.downloads, "report.txt")
        app.wait_until(lambda: os.path.isfile(saved) and open(saved).read() == chat.DOWNLOAD_BODY, 15,
                       what="the saved attachment")
        self.assertEqual(desktop.files_named("report"), [saved])
        self.assert_chat_stayed()

    def test_the_context_menu_holds_exactly_the_kept_items(self):
        cases = [
            # A misspelt word in a text field: its suggestions, then the editing items.
            ("text", [("menu item", "world"), ("menu item", "wold"), ("separator", ""), ("menu item", "Cut"),
                      ("menu item", "Copy"), ("menu item", "Paste"), ("separator", ""),
                      ("menu item", "Select All")]),
            # A link: only its address to copy (no open, no new window, no download).
            ("external", [("menu item", "Copy Link Location")]),
        ]
        for row, want in cases:
            with self.subTest(row):
                if row == "text":
                    chat.click_row(program, window, row)  # the caret in the misspelt word
                    chat.press_keys(program, "ctrl+End", "Left", "Left")
                chat.click_row(program, window, row, button=3)
                self.assertEqual(chat.context_menu_items(proc.pid), want)
                chat.press_keys(program, "Escape")
                app.wait_until(lambda: chat.no_context_menu(proc.pid), 5, what="the menu closed")
        # The page itself: back, forward, reload and inspect are all gone, so no menu opens.
        chat.click_row(program, window, "plain", button=3)
        time.sleep(1.5)
        self.assertTrue(chat.no_context_menu(proc.pid))
        self.assert_chat_stayed()

    def test_the_unread_count_shows_in_the_tray_and_the_window_title_stays(self):
        item = sni_watcher.wait_item(proc.pid)
        title = program.window_title(window)
        self.assertEqual((item.properties()["Title"], item.properties()["Status"]), ("Quillmere", "Active"))
        step("unread")
        app.wait_until(lambda: item.properties()["Title"] == "Quillmere: 3 unread", 10, what="the tray's count")
        self.assertEqual(item.properties()["Status"], "NeedsAttention")
        self.assertEqual(program.window_title(window), title)
        step("read")
        app.wait_until(lambda: item.properties()["Title"] == "Quillmere", 10, what="the count gone")
        self.assertEqual(item.properties()["Status"], "Active")

    def test_zoom_keys_change_the_level_and_keep_it_in_this_modes_profile(self):
        stored = os.path.join(program.data_dir, "profile-web", "zoom.json")
        level = lambda: json.load(open(stored))["zoom"] if os.path.exists(stored) else None
        chat.click_row(program, window, "plain")
        for keys, want in ((["ctrl+plus"], 1.1), (["ctrl+plus", "ctrl+plus"], 1.5), (["ctrl+minus"], 1.25),
                           (["ctrl+0"], 1.0)):
            chat.press_keys(program, *keys)
            app.wait_until(lambda: level() == want, 5, what=f"zoom {want} after {keys}, got {level()}")
        self.assertFalse(os.path.exists(os.path.join(program.data_dir, "profile-tor", "zoom.json")))


if __name__ == "__main__":
    unittest.main()
