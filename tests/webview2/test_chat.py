"""The program as a chat client on Windows: its real WebView2 host under
Wine on the stand-in runtime (WebView2Loader.dll of this folder over a real
Chromium), with the Linux chat tests' fixture page (tests/e2e/support/chat.py):
over the normal web against the loopback service, and in Tor mode at the
private Tor network's onion address.

The stand-in reaches links (a click, target=_blank, window.open, mailto:),
the page's own navigation to another site and "Back to Quillmere", downloads
through the save dialog, the title's unread count in the tray, which pages
are secure contexts (the onion's by the program's browser switch), and the
permission answers the host gives the runtime. A file: link is refused by
Chromium itself before the host is asked, so it has no case here. What the
stand-in cannot show (the system's toasts, the runtime's own permission
prompt, ShellExecute's real browser, the context menu, zoom keys) is listed
in docs/windows-checklist.md.

The user's default programs for http, https and mailto are the driver's
record-open, by the prefix's registry; the user's Downloads folder is a real
folder in the prefix. Run inside tests/e2e/isolated.sh with QM_WV2_BIN,
QM_WIN_BIN, QM_WINE and QM_WINEPREFIX set.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("e2e", "win", "winshell"):
    sys.path.insert(0, os.path.join(HERE, "..", folder))

import devtools  # noqa: E402
import test_win32_shell as shell  # noqa: E402  (the driver, the prefix, the settings file)
from support import app, chat  # noqa: E402  (the loopback service and its fixture page)
from tornet import Network  # noqa: E402
import engine_support as support  # noqa: E402

BIN = os.environ.get("QM_WV2_BIN", "")
EXE = "quillmere-desktop-engine.exe"
SERVICE = f"http://127.0.0.1:{app.PUBLIC_PORT}"
OTHER = f"http://localhost:{app.PUBLIC_PORT}"  # the same server under another origin
# chat.DOWNLOAD_NAME ("../../report.txt") as the dialog offers it: Chromium
# makes the path parts of a suggested name into "_" itself.
SAVED_NAME = "_.._report.txt"
# The save dialog's title starts so ('Save “NAME”'); the driver's
# arguments pass through the ANSI code page, so only the ASCII part is asked for.
SAVE_DIALOG = "Save "
QUESTION = "This link opens in your browser, outside Tor."
TOR_NOTE = "Opening a downloaded file may connect to the internet outside Tor."
ATTACHMENT_HEADERS = {"Content-Type": "application/octet-stream",
                      "Content-Disposition": f'attachment; filename="{chat.DOWNLOAD_NAME}"'}

STATE = support.STATE  # the module's work folder, record and broker


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def read_record():
    if not os.path.exists(STATE["record"]):
        return []
    with open(STATE["record"]) as f:
        return [json.loads(line) for line in f if line.strip()]


def opened():
    """What the user's default programs were asked to open, in order."""
    try:
        with open(STATE["opened"]) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def downloads():
    """The user's Downloads folder in the prefix."""
    users = [u for u in glob.glob(os.path.join(shell.PREFIX, "drive_c", "users", "*")) if not u.endswith("Public")]
    return os.path.join(users[0], "Downloads")


def downloaded():
    return sorted(os.listdir(downloads()))


def profile(mode):
    return os.path.join(shell.user_folder("Local"), "profile-tor" if mode else "profile-web")


def staged(mode):
    """Chromium's own download files in the browser's profile."""
    return glob.glob(os.path.join(profile(mode), "EBWebView", "Downloads", "*"))


def use_recorder_as_default_programs():
    """http, https and mailto open with the driver's record-open."""
    driver = windows_path(os.path.join(shell.BIN, "qm_win_driver.exe"))
    command = f'"{driver}" record-open "{windows_path(STATE["opened"])}" "%1"'
    for scheme in ("http", "https", "mailto"):
        shell.wine("reg", "add", f"HKLM\\Software\\Classes\\{scheme}\\shell\\open\\command", "/ve", "/d", command,
                   "/f", timeout=120)


def use_own_downloads_folder():
    """The prefix's Downloads is the Linux home; here it is a folder of its
    own, empty at the start (the prefix stays from run to run)."""
    folder = os.path.normpath(downloads())
    if os.path.islink(folder):
        os.remove(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def setUpModule():
    work = support.start_module()
    STATE["opened"] = os.path.join(work, "opened.txt")
    use_recorder_as_default_programs()
    use_own_downloads_folder()
    support.start_broker()


def tearDownModule():
    support.stop_broker()
    stray = support.stray_files()
    if os.environ.get("QM_KEEP_RECORD") and os.path.exists(STATE.get("record", "")):
        shutil.copy(STATE["record"], os.environ["QM_KEEP_RECORD"])
    shutil.rmtree(STATE.get("work", ""), ignore_errors=True)
    support.assert_no_stray_files(stray)


class Chat:
    """One start of the program in a mode, showing the fixture page at
    `service` (an origin) as served by `server` (pages, and the requests'
    paths)."""

    def __init__(self, mode, service, server_pages, server_paths):
        self.mode = mode
        self.service = service
        self.pages = server_pages
        self.paths = server_paths
        self.steps = iter(range(1, 1000))
        # A new user's profile: nothing the engine learnt in an earlier run.
        shutil.rmtree(profile(mode), ignore_errors=True)
        shell.set_mode(mode)
        extra = {"QM_WV2_BROKER": STATE["broker_port"], "QM_WV2_RECORD": windows_path(STATE["record"])}
        self.proc = subprocess.Popen([shell.WINE, os.path.join(BIN, EXE)], env=dict(shell.ENV, **extra),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.page = None

    def attach(self, timeout):
        port_file = os.path.join(profile(self.mode), "devtools-port")

        def find():
            try:
                with open(port_file) as f:
                    return devtools.attach(int(f.read().strip()), self.service + "/app")
            except (OSError, ValueError, ConnectionError):
                return None
        self.page = shell.wait_until(find, timeout=timeout, step=0.25)
        if not self.page:
            raise AssertionError(f"no service page (record: {read_record()[-5:]})")
        chat.wait_reports(self.paths, [("page", "loaded"), ("page", "request_notifications"),
                                       ("page", "geolocation")], timeout=60)

    def end(self):
        if self.page:
            self.page.close()
        if self.proc.poll() is None:
            shell.drive("tray-choose", "Quit", check=False)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        else:
            print(f"\nthe program ended with {self.proc.returncode}:\n{self.proc.stderr.read()[-4000:]}",
                  file=sys.stderr)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shell.drive("wait-gone", check=False)

    def location(self):
        return self.page.evaluate("location.href")

    def click(self, name):
        """A user's click on the page's row of this name (chat.ROWS): the
        pointer's press and release, a user gesture."""
        box = self.page.evaluate(f"""(() => {{ const e = document.querySelectorAll('.row')[{chat.ROWS.index(name)}];
            e.scrollIntoView({{block: 'center'}}); const r = e.getBoundingClientRect();
            return [r.left + Math.min(r.width / 2, 100), r.top + r.height / 2]; }})()""")
        seen = self.page.evaluate("""(() => { if (window.__qmPresses === undefined) { window.__qmPresses = 0;
            addEventListener('mousedown', () => { window.__qmPresses += 1; }, true); } return window.__qmPresses; })()""")
        for kind in ("mousePressed", "mouseReleased"):
            self.page.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)
        # The page felt the press: a case that sees nothing happen saw it refused, not missed.
        if not shell.wait_until(lambda: self.page.evaluate("window.__qmPresses") > seen, timeout=5):
            raise AssertionError(f"the page did not feel the click on {name}")

    def reload(self):
        """The chat page loaded again, as its own navigation."""
        loads = self.paths().count("/app")
        self.page.evaluate("location.reload(); 1")
        if not shell.wait_until(lambda: self.paths().count("/app") > loads and
                                self.page.evaluate("document.readyState") == "complete", timeout=60, step=0.5):
            raise AssertionError("the chat page did not load again")

    def step(self, action, timeout=15):
        """The page carries out one of its steps (chat.page), polled from /step."""
        n = str(next(self.steps))
        self.pages["/step"] = f"{n}:{action}"
        try:
            if not shell.wait_until(lambda: chat.reports(self.paths()).get(("page", "step")) == ("done", n), timeout):
                raise AssertionError(f"the page did not carry out step {n}:{action}")
        finally:
            self.pages["/step"] = ""  # a page loaded later must not do it again

    def secure_context_of_frame(self, origin):
        """isSecureContext in the page's frame of `origin`, read in a world of its own."""
        tree = self.page.call("Page.getFrameTree")["frameTree"]
        frames = [c["frame"]["id"] for c in tree.get("childFrames", []) if c["frame"]["url"].startswith(origin)]
        if len(frames) != 1:
            raise AssertionError(f"no one frame of {origin}: {tree}")
        world = self.page.call("Page.createIsolatedWorld", frameId=frames[0])["executionContextId"]
        return self.page.call("Runtime.evaluate", expression="isSecureContext", contextId=world,
                              returnByValue=True)["result"]["value"]

    def wait_back_on_service(self, loads):
        """The service's page loaded once more (`loads` before), and shows in the view."""
        return shell.wait_until(lambda: self.paths().count("/app") == loads + 1 and
                                self.location() == self.service + "/app", timeout=20, step=0.25)

    def asked(self):
        """The host's answers to the runtime's permission requests: (kind, origin) -> state."""
        return {(e["kind"], e["uri"].rstrip("/")): e["state"] for e in read_record() if e["event"] == "permission"}


class ChatCase(unittest.TestCase):
    chat = None

    def setUp(self):
        self.assertIsNone(self.chat.proc.poll(), "the program ended")
        self.assertEqual(self.chat.location(), self.chat.service + "/app")

    def tearDown(self):
        # A question a failed case left open would hold the next one.
        for title, button in (("Quillmere", "Cancel"), (SAVE_DIALOG, "Cancel")):
            if shell.drive("dialog", title, "0", check=False).returncode == 0:
                shell.drive("dialog-press", title, button, check=False)

    def wait_opened(self, count, timeout=20):
        found = shell.wait_until(lambda: len(opened()) >= count, timeout=timeout, step=0.2)
        self.assertTrue(found, f"the default program was not asked; opened {opened()}, "
                               f"record ends {read_record()[-6:]}")

    def no_question(self, seconds=3):
        """No dialog of the program's comes up within `seconds`."""
        return shell.drive("dialog", "Quillmere", str(seconds * 1000), check=False).returncode != 0

    def save_dialog(self):
        """The save dialog's dump, once it is up."""
        shown = shell.drive("dialog", SAVE_DIALOG, check=False)
        self.assertEqual(shown.returncode, 0, f"no save dialog; record ends {read_record()[-8:]}")
        return shown.stdout

    def answer(self, title, button):
        shell.drive("dialog-press", title, button)
        self.assertTrue(shell.wait_until(
            lambda: shell.drive("dialog", title, "0", check=False).returncode != 0, timeout=10), "the dialog stayed")


class WebChatTest(ChatCase):
    """Over the normal web, against the loopback service."""

    @classmethod
    def setUpClass(cls):
        server = app.PublicServer({"/app": chat.page(OTHER), "/frame": chat.frame_page(), "/report": "ok",
                                   "/step": "", "/attachment": chat.DOWNLOAD_BODY, "/elsewhere": "elsewhere",
                                   "/signin": "<title>Sign in</title><p>sign in"})
        server.headers["/attachment"] = ATTACHMENT_HEADERS
        cls.server = server
        cls.chat = Chat(False, SERVICE, server.pages, server.paths)
        cls.addClassCleanup(server.close)
        cls.addClassCleanup(cls.chat.end)
        cls.chat.attach(timeout=90)

    def test_links_to_other_sites_open_in_the_default_browser_and_the_chat_stays(self):
        cases = [("external", f"{OTHER}/elsewhere"), ("blank", f"{OTHER}/blank"), ("open", f"{OTHER}/opened")]
        for name, url in cases:
            with self.subTest(row=name):
                before = len(opened())
                self.chat.click(name)
                self.wait_opened(before + 1)
                self.assertEqual(opened()[before:], [url])
                self.assertEqual(self.chat.location(), SERVICE + "/app")
        # No popup of the engine's own, and the other site was never loaded in the view.
        self.assertEqual([e for e in read_record() if e["event"] == "new-window" and e["popup_opened"]], [])
        self.assertNotIn("/elsewhere", self.chat.paths())

    def test_a_mail_link_asks_first_and_cancel_opens_nothing(self):
        for answer, expected in [("Cancel", []), ("Open", ["mailto:someone@example.org"])]:
            with self.subTest(answer=answer):
                before = len(opened())
                self.chat.click("mail")
                shown = shell.drive("dialog", "Quillmere").stdout
                self.assertIn("Open your mail program to write to someone@example.org?", shown)
                self.assertEqual(len(opened()), before, "opened before the answer")
                shell.drive("dialog-press", "Quillmere", answer)
                self.assertTrue(shell.wait_until(
                    lambda: shell.drive("dialog", "Quillmere", "0", check=False).returncode != 0, timeout=10))
                if expected:
                    self.wait_opened(before + 1)
                else:
                    time.sleep(2)
                self.assertEqual(opened()[before:], expected)
                self.assertEqual(self.chat.location(), SERVICE + "/app")

    def test_a_download_asks_where_and_writes_nothing_before_the_answer(self):
        title = SAVE_DIALOG
        # Cancel: nothing in Downloads, before or after, and no bytes left in the browser's profile.
        told = len([e for e in read_record() if e["event"] == "download"])
        self.chat.click("download")
        shown = self.save_dialog()
        self.assertIn(f"title\tSave \u201c{SAVED_NAME}\u201d\n", shown)
        self.assertIn(f"\t{SAVED_NAME}\n", shown)  # the name field holds the cleaned name
        self.assertEqual(downloaded(), [])
        shell.drive("dialog-press", title, "Cancel")
        done = shell.wait_until(lambda: [e for e in read_record() if e["event"] == "download"][told:], timeout=15)
        self.assertTrue(done, read_record()[-6:])
        self.assertTrue(done[-1]["cancelled"])
        self.assertTrue(done[-1]["handled"])
        self.assertTrue(shell.wait_until(lambda: not staged(False), timeout=10), staged(False))
        self.assertEqual(downloaded(), [])

        # Save: the file lands in Downloads under the offered name, whole.
        self.chat.click("download")
        self.save_dialog()
        self.assertEqual(downloaded(), [])
        shell.drive("dialog-press", title, "Save")
        saved = shell.wait_until(lambda: [e for e in read_record() if e["event"] == "download-saved"], timeout=20)
        self.assertTrue(saved, read_record()[-6:])
        self.assertTrue(saved[-1]["ok"], saved[-1])
        self.assertEqual(downloaded(), [SAVED_NAME])
        with open(os.path.join(downloads(), SAVED_NAME)) as f:
            self.assertEqual(f.read(), chat.DOWNLOAD_BODY)
        os.remove(os.path.join(downloads(), SAVED_NAME))
        self.assertEqual(self.chat.location(), SERVICE + "/app")

    def test_the_unread_count_shows_in_the_tray_and_the_window_title_stays(self):
        title = shell.drive("wait-main").stdout.strip()
        for action, tooltip in [("unread", "Quillmere: 3 unread"), ("read", "Quillmere")]:
            with self.subTest(action=action):
                self.chat.step(action)
                shown = shell.wait_until(lambda: (lambda d: d.stdout.strip() if d.returncode == 0 else None)(
                    shell.drive("tray-registered", check=False)) == tooltip, timeout=10)
                self.assertTrue(shown, shell.drive("tray-registered", check=False).stdout)
                self.assertEqual(shell.drive("wait-main").stdout.strip(), title)

    def test_a_page_started_navigation_stays_and_back_to_quillmere_returns(self):
        items = [text for _, kind, _, _, text in shell.menu_items(shell.drive("probe", "menu").stdout)
                 if kind == "item"]
        self.assertIn("Back to Quillmere", items)
        loads = self.chat.paths().count("/app")
        # On the service, the item leads nowhere.
        shell.drive("choose", "Back to Quillmere")
        time.sleep(2)
        self.assertEqual(self.chat.paths().count("/app"), loads)
        self.assertEqual(self.chat.location(), SERVICE + "/app")
        # The page's own navigation to another origin (a sign-in round trip) stays in the window.
        before = len(opened())
        self.chat.step("away")
        self.addCleanup(lambda: self.chat.location() == SERVICE + "/app" or self.chat.page.evaluate(
            f"location.replace('{SERVICE}/app'); 1"))
        self.assertTrue(shell.wait_until(lambda: self.chat.location() == f"{OTHER}/signin", timeout=20),
                        self.chat.location())
        self.assertIn("/signin", self.chat.paths())
        self.assertEqual(len(opened()), before)
        shell.drive("choose", "Back to Quillmere")
        self.assertTrue(self.chat.wait_back_on_service(loads), (self.chat.location(), self.chat.paths()[-5:]))
        self.assertEqual(len(opened()), before)

    def test_the_permission_table_over_the_normal_web(self):
        got = chat.reports(self.chat.paths())
        # Notifications for the service's origin without a prompt; geolocation denied.
        self.assertEqual(got[("page", "request_notifications")], ("resolved", '"granted"'))
        self.assertEqual(got[("page", "geolocation")], ("rejected", "code 1"))
        # The camera: the host leaves the question to the runtime's own
        # prompt, which names the site and keeps the answer in the profile;
        # the stand-in answers that prompt as dismissed.
        self.chat.step("camera")
        camera = chat.wait_reports(self.chat.paths, [("page", "camera")])[("page", "camera")]
        self.assertEqual(camera[0], "rejected", camera)
        asked = self.chat.asked()
        self.assertEqual(asked.get(("notifications", SERVICE)), "allow")
        self.assertEqual(asked.get(("geolocation", SERVICE)), "deny")
        self.assertEqual(asked.get(("camera", SERVICE)), "prompt")
        # A frame of another site is answered by the engine itself here: the
        # stand-in does not reach the frame's requests (docs/windows-checklist.md).


class TorChatTest(ChatCase):
    """In Tor mode: the fixture page at the private network's onion address,
    another origin at another name of the same onion service."""

    @classmethod
    def setUpClass(cls):
        net = Network(os.path.join(STATE["work"], "net"))
        cls.addClassCleanup(net.stop)
        net.start()
        net.wait_ready(180)
        cls.other = f"http://www.{net.onion_host}"
        net.web.pages.update({"/app": chat.page(cls.other), "/frame": chat.frame_page(), "/report": "ok",
                              "/step": "", "/attachment": (200, ATTACHMENT_HEADERS, chat.DOWNLOAD_BODY)})
        # The program's Tor joins the private network, and nothing else.
        tor_data = os.path.join(shell.user_folder("Local"), "tor-data")
        os.makedirs(tor_data, exist_ok=True)
        with open(os.path.join(tor_data, "torrc"), "w") as f:
            f.write(net.client_torrc())
        cls.chat = Chat(True, net.onion_url("").rstrip("/"), net.web.pages,
                        lambda: [r.path for r in net.web.requests])
        cls.addClassCleanup(cls.chat.end)
        cls.chat.attach(timeout=240)

    def ask_about(self, row):
        """Clicks a link row to another site; the address the question names,
        once it is up, with nothing opened yet."""
        url = self.other + {"external": "/elsewhere", "blank": "/blank", "open": "/opened"}[row]
        # Chromium upgrades a clicked http link to https itself, and falls
        # back to http when that fails: the question may name either.
        forms = {url, "https:" + url[len("http:"):]}
        before = len(opened())
        self.chat.click(row)
        shown = shell.drive("dialog", "Quillmere").stdout
        self.assertIn(QUESTION, shown)
        asked = [line.split("\t")[-1] for line in shown.splitlines() if line.split("\t")[-1] in forms]
        self.assertEqual(len(asked), 1, shown)
        self.assertEqual(len(opened()), before, "opened before the answer")
        return asked[0]

    def open_anyway(self):
        """A link opened with "Open anyway", once the browser has it: whatever
        the program handed out before has arrived by then (the default
        program's start under Wine takes seconds)."""
        before = len(opened())
        url = self.ask_about("external")
        self.answer("Quillmere", "Open anyway")
        self.wait_opened(before + 1)
        self.assertEqual(opened()[before:], [url])
        self.chat.reload()
        return url

    def test_a_link_to_another_site_asks_first_and_only_open_anyway_opens_it(self):
        start = len(opened())
        for row, answer in [("external", "Cancel"), ("blank", "Cancel"), ("open", "Cancel"),
                            ("external", "Copy link")]:
            with self.subTest(row=row, answer=answer):
                url = self.ask_about(row)
                self.answer("Quillmere", answer)
                if answer == "Copy link":
                    # Reading it, the driver holds the clipboard for a moment too.
                    copied = shell.wait_until(
                        lambda: shell.drive("clipboard", check=False).stdout.strip() == url, timeout=10)
                    self.assertTrue(copied, shell.drive("clipboard", check=False).stdout)
                self.assertEqual(self.chat.location(), self.chat.service + "/app")
                # After Chromium's own fall-back from an upgraded link is
                # cancelled, its page takes no pointer input until it loads
                # again (seen with the stand-in; docs/windows-checklist.md).
                self.chat.reload()
        # Only "Open anyway" reached the browser.
        url = self.open_anyway()
        self.assertEqual(opened()[start:], [url])
        self.assertEqual(self.chat.location(), self.chat.service + "/app")
        self.assertNotIn("/elsewhere", self.chat.paths())

    def test_a_mail_link_is_refused_without_a_question(self):
        before = len(opened())
        self.chat.click("mail")
        self.assertTrue(self.no_question(), shell.drive("dialog", "Quillmere", "0", check=False).stdout)
        url = self.open_anyway()
        self.assertEqual(opened()[before:], [url])
        self.assertEqual(self.chat.location(), self.chat.service + "/app")

    def test_the_save_dialog_says_once_that_a_file_may_connect_outside_tor(self):
        titles = []
        for _ in range(2):
            self.chat.click("download")
            shown = self.save_dialog()
            titles.append(shown.splitlines()[0])
            self.assertEqual(downloaded(), [])
            self.answer(SAVE_DIALOG, "Cancel")
        self.assertEqual(titles, [f"title\tSave \u201c{SAVED_NAME}\u201d \u2014 {TOR_NOTE}",
                                  f"title\tSave \u201c{SAVED_NAME}\u201d"])
        self.assertTrue(shell.wait_until(lambda: not staged(True), timeout=10), staged(True))
        self.assertEqual(downloaded(), [])

    def test_the_permission_table_in_tor_mode(self):
        # The onion page is plain http: only the program's browser switch
        # makes it a secure context, which may ask for notifications at all.
        # A frame of another http origin stays insecure.
        self.assertIs(self.chat.page.evaluate("isSecureContext"), True)
        self.assertIs(self.chat.secure_context_of_frame(self.other), False)
        got = chat.reports(self.chat.paths())
        self.assertEqual(got[("page", "request_notifications")], ("resolved", '"granted"'))
        self.assertEqual(got[("page", "geolocation")], ("rejected", "code 1"))
        # Camera and microphone, asked by the page itself.
        self.chat.step("camera")
        microphone = self.chat.page.call(
            "Runtime.evaluate", awaitPromise=True, returnByValue=True,
            expression="navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted', (e) => e.name)")
        self.assertEqual(microphone["result"]["value"], "NotAllowedError")
        camera = chat.wait_reports(self.chat.paths, [("page", "camera")])[("page", "camera")]
        self.assertEqual(camera[0], "rejected", camera)
        asked = self.chat.asked()
        self.assertEqual(asked.get(("notifications", self.chat.service)), "allow")
        self.assertEqual(asked.get(("geolocation", self.chat.service)), "deny")
        self.assertEqual(asked.get(("camera", self.chat.service)), "deny")
        self.assertEqual(asked.get(("microphone", self.chat.service)), "deny")


if __name__ == "__main__":
    unittest.main()
