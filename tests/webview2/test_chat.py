"""The program as a chat client on Windows: its real WebView2 host under
Wine on the stand-in runtime (WebView2Loader.dll of this folder over a real
Chromium), in normal-web mode against the
loopback service with the Linux chat tests' fixture page (tests/e2e/support/
chat.py). The stand-in reaches links (a click, target=_blank, window.open,
mailto:, file:), downloads through the save dialog, the title's unread count
in the tray and the permission answers; what it cannot show (the system's
toasts, the real save dialog, ShellExecute's real browser, the context menu,
zoom keys) is listed in docs/windows-checklist.md.

The user's default programs for http, https and mailto are the driver's
record-open, by the prefix's registry; the user's Downloads folder is a real
folder in the prefix. Run inside tests/e2e/isolated.sh with QM_WV2_BIN,
QM_WIN_BIN, QM_WINE and QM_WINEPREFIX set.
"""

import glob
import json
import os
import shutil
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
from support import app, chat  # noqa: E402  (the loopback service and its fixture page)
from wine_prefix import make_own_prefix  # noqa: E402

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

STATE = {}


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


def profile():
    return os.path.join(shell.user_folder("Local"), "profile-web")


def staged():
    """Chromium's own download files in the browser's profile."""
    return glob.glob(os.path.join(profile(), "EBWebView", "Downloads", "*"))


def use_recorder_as_default_programs():
    """http, https and mailto open with the driver's record-open."""
    driver = windows_path(os.path.join(shell.BIN, "qm_win_driver.exe"))
    command = f'"{driver}" record-open "{windows_path(STATE["opened"])}" "%1"'
    for scheme in ("http", "https", "mailto"):
        shell.wine("reg", "add", f"HKLM\\Software\\Classes\\{scheme}\\shell\\open\\command", "/ve", "/d", command,
                   "/f", timeout=120)


def use_own_downloads_folder():
    """The prefix's Downloads is the Linux home; here it is a folder of its own."""
    folder = os.path.normpath(downloads())
    if os.path.islink(folder):
        os.remove(folder)
    os.makedirs(folder, exist_ok=True)


def setUpModule():
    if not BIN or not shell.PREFIX:
        raise unittest.SkipTest("QM_WV2_BIN and QM_WINEPREFIX are not set")
    if os.environ.get("QM_ISOLATED") != "1":
        raise unittest.SkipTest("run inside tests/e2e/isolated.sh")
    make_own_prefix(shell.PREFIX, os.environ.get("QM_WINEPREFIX_BASE", ""), shell.WINE, shell.ENV)
    work = tempfile.mkdtemp(prefix="qm-winchat-")
    STATE.update(work=work, record=os.path.join(work, "record.jsonl"), opened=os.path.join(work, "opened.txt"))
    shell.wine(os.path.join(shell.BIN, "qm_win_driver.exe"), "count-main", timeout=300)
    use_recorder_as_default_programs()
    use_own_downloads_folder()
    server = app.PublicServer({"/app": chat.page(OTHER), "/frame": chat.frame_page(), "/report": "ok", "/step": "",
                               "/attachment": chat.DOWNLOAD_BODY, "/elsewhere": "elsewhere",
                               "/signin": "<title>Sign in</title><p>sign in"})
    server.headers["/attachment"] = {"Content-Type": "application/octet-stream",
                                     "Content-Disposition": f'attachment; filename="{chat.DOWNLOAD_NAME}"'}
    STATE["server"] = server
    broker_dir = os.path.join(work, "broker")
    STATE["broker"] = subprocess.Popen([sys.executable, os.path.join(HERE, "broker.py"), broker_dir],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(broker_dir, "broker-port")
    if not shell.wait_until(lambda: os.path.exists(port_file), timeout=10):
        raise AssertionError("the broker did not start")
    with open(port_file) as f:
        broker_port = f.read().strip()
    shell.set_mode(False)
    extra = {"QM_WV2_BROKER": broker_port, "QM_WV2_RECORD": windows_path(STATE["record"])}
    STATE["proc"] = subprocess.Popen([shell.WINE, os.path.join(BIN, EXE)], env=dict(shell.ENV, **extra),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    STATE["page"] = attach_page()
    chat.wait_reports(paths, [("page", "loaded"), ("page", "request_notifications"),
                              ("frame", "request_notifications"), ("page", "geolocation"), ("frame", "geolocation")],
                      timeout=60)


def tearDownModule():
    page = STATE.get("page")
    if page:
        page.close()
    proc = STATE.get("proc")
    if proc:
        if proc.poll() is None:
            shell.drive("tray-choose", "Quit", check=False)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        else:
            print(f"\nthe program ended with {proc.returncode}:\n{proc.stderr.read()[-4000:]}", file=sys.stderr)
        proc.stdout.close()
        proc.stderr.close()
    broker = STATE.get("broker")
    if broker:
        broker.send_signal(signal.SIGTERM)
        broker.wait(timeout=20)
    if STATE.get("server"):
        STATE["server"].close()
    if os.environ.get("QM_KEEP_RECORD") and os.path.exists(STATE.get("record", "")):
        shutil.copy(STATE["record"], os.environ["QM_KEEP_RECORD"])
    shutil.rmtree(STATE.get("work", ""), ignore_errors=True)


def attach_page(timeout=90):
    port_file = os.path.join(profile(), "devtools-port")

    def find():
        try:
            with open(port_file) as f:
                return devtools.attach(int(f.read().strip()), SERVICE + "/app")
        except (OSError, ValueError, ConnectionError):
            return None
    found = shell.wait_until(find, timeout=timeout, step=0.25)
    if not found:
        raise AssertionError(f"no service page (record: {read_record()[-5:]})")
    return found


def paths():
    return STATE["server"].paths()


def location():
    return STATE["page"].evaluate("location.href")


def click(name):
    """A user's click on the page's row of this name (chat.ROWS): the
    pointer's press and release, a user gesture."""
    page = STATE["page"]
    box = page.evaluate(f"""(() => {{ const e = document.querySelectorAll('.row')[{chat.ROWS.index(name)}];
        e.scrollIntoView({{block: 'center'}}); const r = e.getBoundingClientRect();
        return [r.left + Math.min(r.width / 2, 100), r.top + r.height / 2]; }})()""")
    for kind in ("mousePressed", "mouseReleased"):
        page.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)


_steps = iter(range(1, 1000))


def step(action, timeout=15):
    n = str(next(_steps))
    STATE["server"].pages["/step"] = f"{n}:{action}"
    if not shell.wait_until(lambda: chat.reports(paths()).get(("page", "step")) == ("done", n), timeout):
        raise AssertionError(f"the page did not carry out step {n}:{action}")


class ChatTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNone(STATE["proc"].poll(), "the program ended")
        self.assertEqual(location(), SERVICE + "/app")

    def wait_opened(self, count, timeout=20):
        found = shell.wait_until(lambda: len(opened()) >= count, timeout=timeout, step=0.2)
        self.assertTrue(found, f"the default program was not asked; opened {opened()}, "
                               f"record ends {read_record()[-6:]}")

    def test_links_to_other_sites_open_in_the_default_browser_and_the_chat_stays(self):
        cases = [("external", f"{OTHER}/elsewhere"), ("blank", f"{OTHER}/blank"), ("open", f"{OTHER}/opened")]
        for name, url in cases:
            with self.subTest(row=name):
                before = len(opened())
                click(name)
                self.wait_opened(before + 1)
                self.assertEqual(opened()[before:], [url])
                self.assertEqual(location(), SERVICE + "/app")
        # No popup of the engine's own, and the other site was never loaded in the view.
        self.assertEqual([e for e in read_record() if e["event"] == "new-window" and e["popup_opened"]], [])
        self.assertNotIn("/elsewhere", paths())

    def test_a_file_link_is_refused(self):
        before = len(opened())
        click("file")
        time.sleep(2)
        self.assertEqual(opened()[before:], [])
        self.assertEqual(location(), SERVICE + "/app")

    def test_a_mail_link_asks_first_and_cancel_opens_nothing(self):
        for answer, expected in [("Cancel", []), ("Open", ["mailto:someone@example.org"])]:
            with self.subTest(answer=answer):
                before = len(opened())
                click("mail")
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
                self.assertEqual(location(), SERVICE + "/app")

    def test_a_download_asks_where_and_writes_nothing_before_the_answer(self):
        title = SAVE_DIALOG
        # Cancel: nothing in Downloads, before or after, and no bytes left in the browser's profile.
        click("download")
        shown = shell.drive("dialog", title).stdout
        self.assertIn(f"title\tSave \u201c{SAVED_NAME}\u201d\n", shown)
        self.assertIn(f"\t{SAVED_NAME}\n", shown)  # the name field holds the cleaned name
        self.assertEqual(downloaded(), [])
        shell.drive("dialog-press", title, "Cancel")
        done = shell.wait_until(lambda: [e for e in read_record() if e["event"] == "download"], timeout=15)
        self.assertTrue(done, read_record()[-6:])
        self.assertTrue(done[-1]["cancelled"])
        self.assertTrue(done[-1]["handled"])
        self.assertTrue(shell.wait_until(lambda: not staged(), timeout=10), staged())
        self.assertEqual(downloaded(), [])

        # Save: the file lands in Downloads under the offered name, whole.
        click("download")
        shell.drive("dialog", title)
        self.assertEqual(downloaded(), [])
        shell.drive("dialog-press", title, "Save")
        saved = shell.wait_until(lambda: [e for e in read_record() if e["event"] == "download-saved"], timeout=20)
        self.assertTrue(saved, read_record()[-6:])
        self.assertTrue(saved[-1]["ok"], saved[-1])
        self.assertEqual(downloaded(), [SAVED_NAME])
        with open(os.path.join(downloads(), SAVED_NAME)) as f:
            self.assertEqual(f.read(), chat.DOWNLOAD_BODY)
        os.remove(os.path.join(downloads(), SAVED_NAME))
        self.assertEqual(location(), SERVICE + "/app")

    def test_the_unread_count_shows_in_the_tray_and_the_window_title_stays(self):
        title = shell.drive("wait-main").stdout.strip()
        for action, tooltip in [("unread", "Quillmere: 3 unread"), ("read", "Quillmere")]:
            with self.subTest(action=action):
                step(action)
                shown = shell.wait_until(lambda: (lambda d: d.stdout.strip() if d.returncode == 0 else None)(
                    shell.drive("tray-registered", check=False)) == tooltip, timeout=10)
                self.assertTrue(shown, shell.drive("tray-registered", check=False).stdout)
                self.assertEqual(shell.drive("wait-main").stdout.strip(), title)

    def test_the_permission_table_as_the_page_and_a_frame_of_another_site_see_it(self):
        got = chat.reports(paths())
        # Notifications: the service's origin without a prompt; the frame of another site denied.
        self.assertEqual(got[("page", "request_notifications")], ("resolved", '"granted"'))
        self.assertEqual(got[("frame", "request_notifications")], ("resolved", '"denied"'))
        # Geolocation: denied for both.
        self.assertEqual(got[("page", "geolocation")], ("rejected", "code 1"))
        self.assertEqual(got[("frame", "geolocation")], ("rejected", "code 1"))
        # The host's answers to the service's page (a frame of another site is
        # denied by the engine itself before the host is asked).
        asked = {(e["kind"], e["uri"].rstrip("/")): e["state"] for e in read_record() if e["event"] == "permission"}
        self.assertEqual(asked.get(("notifications", SERVICE)), "allow")
        self.assertEqual(asked.get(("geolocation", SERVICE)), "deny")
        self.assertNotIn(("notifications", OTHER), asked)


if __name__ == "__main__":
    unittest.main()
