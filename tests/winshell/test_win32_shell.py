"""The Win32 shell under Wine, driven as a user would: the window, its menu
bar, the tray icon and its menu, close, second starts, relaunches. The
program is the Windows test build, whose web view is a stand-in (Wine has
no WebView2 Runtime); the real program is started once, to see it fail the
way a machine without the runtime must.

Run inside tests/e2e/isolated.sh (loopback only, an X server of its own),
with QM_WIN_BIN (the build's bin folder), QM_WINE and QM_WINEPREFIX set.
"""

import glob
import json
import os
import subprocess
import sys
import time
import unittest

from wine_prefix import make_own_prefix

BIN = os.environ.get("QM_WIN_BIN", "")
WINE = os.environ.get("QM_WINE", "wine")
PREFIX = os.environ.get("QM_WINEPREFIX", "")
IDENTIFIER = "chat.quillmere.desktop"
TITLE_PREFIX = "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 "
VERSION_ITEM = "Version 0.2.4 \u00b7 released 30.11.2026 00:26 EET"
MISSING_RUNTIME = ("Failed to setup app: the Microsoft Edge WebView2 Runtime is missing: install it from "
                   "https://developer.microsoft.com/microsoft-edge/webview2/ and start Quillmere again")

ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def wine(*args, timeout=60, check=True):
    done = subprocess.run([WINE, *args], env=ENV, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        # reg.exe, like most of Wine's own programs, says what went wrong on
        # standard output.
        raise AssertionError(f"{args}: status {done.returncode}: {done.stdout.strip()} {done.stderr.strip()}")
    return done


def drive(*args, check=True):
    return wine(os.path.join(BIN, "qm_win_driver.exe"), *args, check=check)


def table(text):
    """key<TAB>value lines as a dict."""
    return dict(line.split("\t", 1) for line in text.splitlines() if "\t" in line)


def menu_items(dump):
    """(depth, kind, id, flags, text) per line of the probe's menu dump."""
    rows = []
    for line in dump.splitlines():
        depth, kind, ident, flags, text = line.split("\t", 4)
        rows.append((int(depth), kind, int(ident), set(flags.strip(",").split(",")) - {"-", ""}, text))
    return rows


def user_folder(kind):
    users = [u for u in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*")) if not u.endswith("Public")]
    return os.path.join(users[0], "AppData", kind, IDENTIFIER)


def settings_path():
    return os.path.join(user_folder("Roaming"), "settings.json")


def windows_processes(name):
    """Our namespace's processes that run this Windows program."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if name in line.lower():
            found.append(int(pid))
    return found


class Program:
    """One start of the test build, ended in tear-down if the test did not."""

    def __init__(self, test, exe="quillmere-desktop-test.exe", args=()):
        self.proc = subprocess.Popen([WINE, os.path.join(BIN, exe), *args], env=ENV, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        test.addCleanup(self.end)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def end(self):
        if self.proc.poll() is None:
            drive("tray-choose", "Quit", check=False)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def read_text(path):
    with open(path) as f:
        return f.read()


def set_mode(mode):
    """Writes settings.json: True, False, None (no file) or raw text."""
    path = settings_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if mode is None:
        if os.path.exists(path):
            os.remove(path)
        return
    with open(path, "w") as f:
        f.write(mode if isinstance(mode, str) else json.dumps({"tor": mode}) + "\n")


def confine_tor():
    """A Tor started by the program reaches nothing."""
    data = os.path.join(user_folder("Local"), "tor-data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "torrc"), "w") as f:
        f.write("DisableNetwork 1\n")


def wait_until(predicate, timeout=20, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def setUpModule():
    if not BIN or not PREFIX:
        raise unittest.SkipTest("QM_WIN_BIN and QM_WINEPREFIX are not set")
    if os.environ.get("QM_ISOLATED") != "1":
        raise unittest.SkipTest("run inside tests/e2e/isolated.sh")
    # A prefix of our own (a copy of the build's), so no Wine server of
    # another test, on another X server, serves these programs.
    make_own_prefix(PREFIX, os.environ.get("QM_WINEPREFIX_BASE", ""), WINE, ENV)
    confine_tor()
    # The first programs of a session start Wine's own services (the
    # desktop, the notification area): one whole start and Quit, unchecked,
    # before the tests, so none of them measures Wine's start-up.
    wine(os.path.join(BIN, "qm_win_driver.exe"), "count-main", timeout=300)
    set_mode(False)
    warm = subprocess.Popen([WINE, os.path.join(BIN, "quillmere-desktop-test.exe")], env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wine(os.path.join(BIN, "qm_win_driver.exe"), "wait-main", "60000", timeout=120, check=False)
        wine(os.path.join(BIN, "qm_win_driver.exe"), "tray-choose", "Quit", timeout=120, check=False)
        warm.wait(timeout=60)
    except subprocess.TimeoutExpired:
        warm.kill()
        warm.wait()


class Win32ShellTest(unittest.TestCase):
    def tearDown(self):
        # A relaunched instance is no child of ours: end it through its tray.
        if drive("count-main").stdout.strip() != "0":
            drive("tray-choose", "Quit", check=False)
            drive("wait-gone", check=False)

    def start(self, mode, **kwargs):
        set_mode(mode)
        program = Program(self, **kwargs)
        title = drive("wait-main").stdout.strip()
        return program, title

    def assert_no_tor(self):
        self.assertEqual(wait_until(lambda: not windows_processes("tor.exe"), timeout=10), True,
                         "a tor.exe is still running")

    def test_window_menu_and_web_view_per_settings(self):
        cases = [
            (None, True),
            (True, True),
            (False, False),
            ("not json", True),
        ]
        for settings, tor in cases:
            with self.subTest(settings=settings):
                program, title = self.start(settings)
                self.assertEqual(title, TITLE_PREFIX + ("Tor on" if tor else "Normal web"))
                info = table(drive("info").stdout)
                self.assertEqual(info["client"], "1180 760")
                self.assertEqual(info["visible"], "1")
                left, top, right, bottom = map(int, info["frame"].split())
                wl, wt, wr, wb = map(int, info["work"].split())
                self.assertLessEqual(abs((left + right) - (wl + wr)), 1, "not centred across")
                self.assertLessEqual(abs((top + bottom) - (wt + wb)), 1, "not centred down")

                rows = menu_items(drive("probe", "menu").stdout)
                shown = [(depth, kind, flags, text) for depth, kind, _, flags, text in rows]
                self.assertEqual(shown, [
                    (0, "submenu", set(), "Connection: Tor ON" if tor else "Connection: Tor OFF"),
                    (1, "item", {"checked"} if tor else set(), "Tor on"),
                    (1, "item", set() if tor else {"checked"}, "Tor off (normal web)"),
                    (1, "separator", {"grayed"}, ""),
                    (1, "item", set(), "Back to Quillmere"),
                    (1, "separator", {"grayed"}, ""),
                    (1, "item", {"grayed"}, VERSION_ITEM),
                ])

                web = table(drive("probe", "web").stdout)
                if tor:
                    self.assertEqual(web["start"], "quillmere://localhost/index.html")
                    self.assertRegex(web["proxy"], r"^socks5://127\.0\.0\.1:[1-9][0-9]*$")
                    self.assertTrue(web["data"].endswith("\\" + IDENTIFIER + "\\profile-tor"), web["data"])
                else:
                    self.assertEqual(web["start"], "https://quillmere.chat/app")
                    self.assertEqual(web["proxy"], "")
                    self.assertTrue(web["data"].endswith("\\" + IDENTIFIER + "\\profile-web"), web["data"])

                # As small as it goes: the minimum inner size holds.
                self.assertEqual(drive("shrink").stdout.strip(), "760 520")
                program.end()
                self.assertEqual(program.proc.returncode, 0)

    def test_the_web_view_hears_when_it_is_seen_focused_and_moved(self):
        program, _ = self.start(False)

        def web():
            return table(drive("probe", "web").stdout)

        self.assertTrue(wait_until(lambda: web()["visible"] == "1"), web())
        # Hidden in the tray, minimised: a view nobody sees; back again: seen.
        steps = [
            (lambda: drive("close"), "0"),
            (lambda: drive("tray-choose", "Open Quillmere"), "1"),
            (lambda: drive("minimize"), "0"),
            (lambda: drive("restore"), "1"),
        ]
        for act, visible in steps:
            act()
            self.assertTrue(wait_until(lambda: web()["visible"] == visible), (visible, web()))
        # Brought back and activated, the window hands the keyboard on to the page.
        self.assertGreater(int(web()["focused"]), 0, web())
        moved = int(web()["moved"])
        drive("move")
        self.assertTrue(wait_until(lambda: int(web()["moved"]) > moved), web())
        program.end()

    def test_the_current_mode_the_version_item_and_back_to_quillmere_change_nothing(self):
        program, _ = self.start(False)
        before = read_text(settings_path())
        rows = menu_items(drive("probe", "menu").stdout)
        version_id = next(ident for _, _, ident, _, text in rows if text == VERSION_ITEM)
        drive("choose", "Tor off (normal web)")
        drive("choose-id", str(version_id))
        # "Back to Quillmere" only asks the view, which goes back from another site.
        drive("choose", "Back to Quillmere")
        self.assertTrue(wait_until(lambda: table(drive("probe", "web").stdout)["returned"] == "1"),
                        drive("probe", "web").stdout)
        time.sleep(2.0)  # past a relaunch wait, were there one
        self.assertIsNone(program.proc.poll())
        self.assertEqual(drive("count-main").stdout.strip(), "1")
        marks = {text: flags for _, _, _, flags, text in menu_items(drive("probe", "menu").stdout)}
        self.assertEqual(marks["Tor on"], set())
        self.assertEqual(marks["Tor off (normal web)"], {"checked"})
        self.assertEqual(read_text(settings_path()), before)

    def test_the_other_mode_relaunches(self):
        for start_tor, via in [(False, "menu"), (True, "tray")]:
            with self.subTest(start_tor=start_tor, via=via):
                program, _ = self.start(start_tor)
                if via == "menu":
                    drive("choose", "Tor off (normal web)" if start_tor else "Tor on")
                else:
                    drive("tray-choose", "Connect through Tor")
                self.assertEqual(program.wait(), 0)
                with open(settings_path()) as f:
                    self.assertEqual(json.load(f), {"tor": not start_tor})
                new_title = TITLE_PREFIX + ("Normal web" if start_tor else "Tor on")
                self.assertEqual(wait_until(lambda: drive("wait-main").stdout.strip() == new_title, timeout=30),
                                 True)
                rows = menu_items(drive("probe", "menu").stdout)
                self.assertEqual(rows[0][4], "Connection: Tor OFF" if start_tor else "Connection: Tor ON")
                drive("tray-choose", "Quit")
                drive("wait-gone")
                self.assert_no_tor()

    def test_tray_icon_and_menu(self):
        program, _ = self.start(True)
        # The tray comes after the window in the start-up order: wait for it.
        registered = wait_until(lambda: (lambda d: d if d.returncode == 0 else None)(
            drive("tray-registered", check=False)))
        self.assertIsNotNone(registered, "the tray icon was never registered")
        self.assertEqual(registered.stdout.strip(), "Quillmere")
        for click in ["right", "left"]:
            with self.subTest(click=click):
                shown = [(kind, flags, text) for _, kind, _, flags, text in menu_items(drive("tray", click).stdout)]
                self.assertEqual(shown, [
                    ("item", set(), "Open Quillmere"),
                    ("item", {"checked"}, "Connect through Tor"),
                    ("separator", {"grayed"}, ""),
                    ("item", set(), "Quit"),
                ])
                # Opening the menu does nothing to the window.
                self.assertEqual(table(drive("info").stdout)["visible"], "1")

        # Close hides; the program and its icon stay; Open brings it back.
        drive("close")
        self.assertTrue(wait_until(lambda: table(drive("info").stdout)["visible"] == "0"))
        self.assertIsNone(program.proc.poll())
        drive("tray-registered")
        drive("tray-choose", "Open Quillmere")
        info = wait_until(lambda: (lambda i: i if i["visible"] == "1" else None)(table(drive("info").stdout)))
        self.assertEqual(info["foreground"], "1")

        # A restarted Explorer has forgotten the icon; TaskbarCreated brings it back.
        drive("tray-forget")
        self.assertNotEqual(drive("tray-registered", check=False).returncode, 0)
        drive("taskbar-created")
        self.assertTrue(wait_until(lambda: drive("tray-registered", check=False).returncode == 0))

        drive("tray-choose", "Quit")
        self.assertEqual(program.wait(), 0)
        self.assert_no_tor()

    def test_a_second_start_raises_the_window_and_ends_with_0(self):
        program, _ = self.start(False)
        for state in ["hidden", "minimized"]:
            with self.subTest(state=state):
                drive("close" if state == "hidden" else "minimize")
                self.assertTrue(wait_until(lambda: table(drive("info").stdout)[
                    "visible" if state == "hidden" else "minimized"] == ("0" if state == "hidden" else "1")))
                second = Program(self, args=("--relaunch-not", "x"))
                self.assertEqual(second.wait(), 0)
                info = wait_until(lambda: (lambda i: i if i["visible"] == "1" and i["minimized"] == "0" else None)(
                    table(drive("info").stdout)))
                self.assertTrue(info, "the window did not come back")
                self.assertEqual(info["foreground"], "1")
                self.assertEqual(drive("count-main").stdout.strip(), "1")
        self.assertIsNone(program.proc.poll())

    def test_twenty_simultaneous_starts_leave_one_instance(self):
        set_mode(False)
        programs = [Program(self) for _ in range(20)]
        drive("wait-main")
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and sum(p.proc.poll() is None for p in programs) > 1:
            time.sleep(0.2)
        running = [p for p in programs if p.proc.poll() is None]
        self.assertEqual(len(running), 1)
        self.assertEqual([p.proc.returncode for p in programs if p not in running], [0] * 19)
        self.assertEqual(drive("count-main").stdout.strip(), "1")


class MissingRuntimeTest(unittest.TestCase):
    def test_the_program_says_the_runtime_is_missing_and_ends_with_1(self):
        exe = os.path.join(BIN, "quillmere-desktop.exe")
        if not os.path.exists(exe):
            self.skipTest("built without the WebView2 SDK")
        set_mode(None)  # Tor mode: nothing of Tor may be left after the failure
        program = Program(self, exe="quillmere-desktop.exe")
        box = drive("message-box").stdout.strip()
        self.assertEqual(box, MISSING_RUNTIME)
        self.assertEqual(program.wait(), 1)
        self.assertIn(MISSING_RUNTIME + "\n", program.proc.stderr.read())
        self.assertEqual(drive("count-main").stdout.strip(), "0")
        self.assertEqual(windows_processes("tor.exe"), [])


UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere"
RUNTIME_CLIENT = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
RUNTIME_MISSING_LINE = ("The Microsoft Edge WebView2 Runtime is missing: install it from "
                        "https://developer.microsoft.com/microsoft-edge/webview2/")


def install(setup):
    """A silent installation; what it said of the runtime (its /LOG= file)."""
    log = os.path.join(PREFIX, "drive_c", "setup-log.txt")
    if os.path.exists(log):
        os.remove(log)
    wine(setup, "/S", "/LOG=C:\\setup-log.txt", timeout=120)
    with open(log, encoding="latin-1") as f:
        return f.read().strip()


def registry_values(key):
    """name -> data of a key's values, as reg query prints them."""
    values = {}
    for line in wine("reg", "query", key).stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2].strip()
    return values


def remove_key(key):
    """Deletes a key that a case added, and checks that it is gone.

    What matters to the next case is that the key is absent, not that this
    delete was the one that removed it: once in CI the delete found no key
    right after an installation that had read it. What reg said then is kept
    on standard error so that the next such run shows it.
    """
    done = wine("reg", "delete", key, "/f", check=False)
    if done.returncode != 0:
        print(f"reg delete {key}: status {done.returncode}: {done.stdout.strip()} {done.stderr.strip()}",
              file=sys.stderr)
    left = wine("reg", "query", key, check=False)
    if left.returncode == 0:
        raise AssertionError(f"{key} is still there after reg delete: {done.stdout.strip()} {left.stdout.strip()}")


class InstallerTest(unittest.TestCase):
    def test_silent_install_start_and_uninstall_that_keeps_the_settings(self):
        setup = os.environ.get("QM_SETUP", "")
        if not setup or not os.path.exists(setup):
            self.skipTest("no installer built")
        user = os.path.dirname(os.path.dirname(os.path.dirname(user_folder("Local"))))
        folder = os.path.join(user, "AppData", "Local", "Programs", "Quillmere")
        shortcut = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                                "Quillmere.lnk")
        self.assertEqual(install(setup), RUNTIME_MISSING_LINE)
        for part in ["bin/quillmere-desktop.exe", "bin/WebView2Loader.dll", "share/quillmere-desktop/tor/tor.exe",
                     "share/quillmere-desktop/tor/obfs4proxy.exe", "share/quillmere-desktop/tor/snowflake-client.exe",
                     "uninstall.exe"]:
            self.assertTrue(os.path.isfile(os.path.join(folder, part)), part)
        self.assertTrue(os.path.isfile(shortcut))
        entry = registry_values(UNINSTALL_KEY)
        self.assertEqual(entry.get("Publisher"), "Quillmere")
        # In KiB: the program, its loader and tor.exe weigh some megabytes.
        self.assertGreater(int(entry.get("EstimatedSize", "0"), 16), 2048, entry)

        # What the Start menu starts: the installed program, which here
        # (no runtime) says so and ends with 1.
        target = drive("shortcut-target", "C:" + shortcut.split("drive_c", 1)[1].replace("/", "\\")).stdout.strip()
        self.assertTrue(target.lower().endswith("\\programs\\quillmere\\bin\\quillmere-desktop.exe"), target)
        set_mode(False)
        program = subprocess.Popen([WINE, target], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(drive("message-box").stdout.strip(), MISSING_RUNTIME)
        self.assertEqual(program.wait(timeout=30), 1)

        # The uninstaller runs from a copy of itself and returns at once.
        settings = read_text(settings_path())
        wine(os.path.join(folder, "uninstall.exe"), "/S", timeout=120)
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(folder, "bin")), timeout=60))
        self.assertTrue(wait_until(lambda: not os.path.exists(folder), timeout=30), os.listdir(folder)
                        if os.path.exists(folder) else "")
        self.assertFalse(os.path.exists(shortcut))
        self.assertEqual(read_text(settings_path()), settings)


    def test_the_installer_finds_the_runtime_where_the_distribution_guide_says(self):
        setup = os.environ.get("QM_SETUP", "")
        if not setup or not os.path.exists(setup):
            self.skipTest("no installer built")
        found = "Microsoft Edge WebView2 Runtime 131.0.2903.40 found"
        cases = [
            # (root key, its client key's pv value, what the installer says)
            ("HKCU\\Software", "0.0.0.0", RUNTIME_MISSING_LINE),
            ("HKCU\\Software", "", RUNTIME_MISSING_LINE),
            ("HKCU\\Software", "131.0.2903.40", found),
            ("HKLM\\SOFTWARE\\WOW6432Node", "131.0.2903.40", found),
        ]
        for root, version, expected in cases:
            with self.subTest(root=root, version=version):
                key = root + "\\" + RUNTIME_CLIENT
                wine("reg", "add", key, "/v", "pv", "/t", "REG_SZ", "/d", version, "/f")
                try:
                    self.assertEqual(install(setup), expected)
                finally:
                    remove_key(key)
        folder = os.path.join(os.path.dirname(user_folder("Local")), "Programs", "Quillmere")
        wine(os.path.join(folder, "uninstall.exe"), "/S", timeout=120)
        self.assertTrue(wait_until(lambda: not os.path.exists(folder), timeout=60))


def load_tests(loader, tests, pattern):
    # The shell first, then the real program and the installer, which leave
    # a message box and an installation behind them.
    suite = unittest.TestSuite()
    for case in [Win32ShellTest, MissingRuntimeTest, InstallerTest]:
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main()
