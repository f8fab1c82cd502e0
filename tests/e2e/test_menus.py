"""The window's menu bar and the tray icon, driven the way users and their
tools drive them: the menu bar through the accessibility bus, the tray through
its StatusNotifierItem and com.canonical.dbusmenu, the close button through a
WM_DELETE_WINDOW message, against the real program.
"""

import os
import time
import unittest

from support import app, atspi, sni_watcher

VERSION_TEXT = "Version 0.2.4 \u00b7 released 30.11.2026 00:26 EET"
TITLE_PREFIX = "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 "

# The settings fixtures parse to the mode but are not in the written form,
# so any write of the file (a mode switch, even to the same mode) shows.
MODES = {
    "tor": dict(fixture='{ "tor" : true, "kept": 1 }', word="Tor on", menu="Connection: Tor ON",
                check="Tor on", stored='{"tor":true}', toggle=1,
                page="Quillmere \u00b7 Connecting to Tor"),
    "web": dict(fixture='{"tor": false, "kept": 1}\n', word="Normal web", menu="Connection: Tor OFF",
                check="Tor off (normal web)", stored='{"tor":false}', toggle=0,
                page="Public test page"),
}
OTHER = {"tor": "web", "web": "tor"}

# Long enough for a relaunched instance to be up past its wait, were one started.
SETTLE = 3.0

server = None
watcher = None


def setUpModule():
    global server, watcher
    app.require_isolation(None)
    server = app.PublicServer()
    # The host must be there before any program starts, or its indicator
    # looks for another way to show itself.
    watcher = sni_watcher.Watcher().start()


def tearDownModule():
    if watcher:
        watcher.stop()
    if server:
        server.close()


def stderr_so_far(proc):
    """What a process wrote to its standard error so far. Never waits: a
    relaunched instance holds the same pipe open."""
    os.set_blocking(proc.stderr.fileno(), False)
    try:
        return (proc.stderr.read() or b"").decode(errors="replace")
    except BlockingIOError:
        return ""


def app_gets():
    return server.paths().count("/app")


class Running:
    """One program in a mode, with its window, tray item and menu bar."""

    def __init__(self, test, mode, name):
        self.test = test
        self.mode = mode
        self.program = app.Program(name)
        self.program.env = atspi.accessible_env(self.program.env)
        self.program.store_settings(MODES[mode]["fixture"])

    def __enter__(self):
        self.program.__enter__()
        try:
            # Public page loads so far, this program's own first one included.
            self.loads = app_gets() + (self.mode == "web")
            self.proc = self.program.start()
            self.wid = self.program.wait_window("\u00b7 " + MODES[self.mode]["word"])
            self.item = sni_watcher.wait_item(self.proc.pid)
            if self.mode == "tor":
                app.wait_until(self.program.tor_pids, 30, what="Tor")
            else:
                app.wait_until(lambda: app_gets() == self.loads, 15, what="the public page")
            bar = self.menu_bar()
            app.wait_until(lambda: bar.document_title() == MODES[self.mode]["page"], 20,
                           what=f"the page {MODES[self.mode]['page']!r}")
        except BaseException:
            self.__exit__(None, None, None)  # a failed start leaves nothing running
            raise
        return self

    def __exit__(self, *exc):
        self.program.__exit__(*exc)
        for proc in self.program.procs:
            proc.stderr.close()

    @property
    def env(self):
        return self.program.env

    def menu_bar(self, pid=None):
        return atspi.MenuBar(pid or self.proc.pid)

    def marks(self, bar, mode):
        return {e.name: e.checked for e in bar.entries(MODES[mode]["menu"]) if e.role == "check menu item"}

    def wait_relaunched(self, new_mode):
        """After a switch: the old process ends with 0 and one new instance runs in new_mode."""
        status = self.proc.wait(timeout=30)
        self.test.assertEqual(status, 0, stderr_so_far(self.proc))
        self.test.assertEqual(self.program.read_settings(), MODES[new_mode]["stored"])
        wid = self.program.wait_window("\u00b7 " + MODES[new_mode]["word"])
        self.test.assertEqual(self.program.window_title(wid), TITLE_PREFIX + MODES[new_mode]["word"])
        pids = app.wait_until(lambda: self.program.program_pids() or None, 10, what="the relaunched instance")
        self.test.assertEqual(len(pids), 1, pids)
        self.test.assertNotEqual(pids[0], self.proc.pid)
        return pids[0], wid


class WindowMenuTest(unittest.TestCase):
    def test_menu_shows_the_mode_and_the_current_mode_or_the_version_change_nothing(self):
        for mode in MODES:
            with self.subTest(mode=mode), Running(self, mode, f"menu-{mode}") as run:
                want = MODES[mode]
                bar = run.menu_bar()
                self.assertEqual([(m.role, m.name) for m in bar.menus()], [("menu", want["menu"])])
                entries = bar.entries(want["menu"])
                self.assertEqual([(e.role, e.name) for e in entries], [
                    ("check menu item", "Tor on"),
                    ("check menu item", "Tor off (normal web)"),
                    ("separator", ""),
                    ("menu item", "Back to Quillmere"),
                    ("separator", ""),
                    ("menu item", VERSION_TEXT),
                ])
                self.assertEqual([e.checked for e in entries[:2]], [mode == "tor", mode == "web"])
                self.assertTrue(all(e.sensitive and e.enabled for e in entries[:2] + [entries[3]]), entries)
                self.assertFalse(entries[5].sensitive or entries[5].enabled, entries[5])
                self.assertFalse(entries[5].checked)
                tor_before = run.program.tor_pids()

                # The current mode's item: the toolkit unticks it on the click,
                # the program puts the mark back; nothing else happens. Then
                # the greyed-out version line, which must do nothing at all.
                self.assertTrue(bar.entry(want["menu"], want["check"]).click())
                bar.entry(want["menu"], VERSION_TEXT).try_click()
                time.sleep(SETTLE)

                self.assertIsNone(run.proc.poll(), "the program ended")
                self.assertEqual(run.program.program_pids(), [run.proc.pid], "another instance started")
                self.assertEqual(run.program.read_settings(), want["fixture"], "the settings file was written")
                self.assertEqual(run.marks(bar, mode), {"Tor on": mode == "tor",
                                                        "Tor off (normal web)": mode == "web"})
                self.assertEqual(run.program.window_title(run.wid), TITLE_PREFIX + want["word"])
                self.assertEqual(app_gets(), run.loads, "the page was loaded again")
                if mode == "tor":
                    self.assertTrue(tor_before, "Tor was not running in Tor mode")
                    self.assertEqual(run.program.tor_pids(), tor_before, "Tor was restarted")
                run.program.screenshot(f"menus-current-{mode}")

    def test_choosing_the_other_mode_relaunches_into_it(self):
        for mode in MODES:
            new = OTHER[mode]
            with self.subTest(mode=mode), Running(self, mode, f"switch-{mode}") as run:
                tor_before = run.program.tor_pids()
                run.menu_bar().entry(MODES[mode]["menu"], MODES[new]["check"]).click()
                pid, _wid = run.wait_relaunched(new)
                # Tor ended before the relaunch; only the Tor of a new Tor-mode instance may run.
                for old_tor in tor_before:
                    self.assertFalse(app.pid_alive(old_tor), "the old instance's Tor survived the switch")
                bar = run.menu_bar(pid)
                self.assertEqual([m.name for m in bar.menus()], [MODES[new]["menu"]])
                app.wait_until(lambda: bar.document_title() == MODES[new]["page"], 20,
                               what=f"the new instance's page {MODES[new]['page']!r}")
                self.assertEqual(run.marks(bar, new), {"Tor on": new == "tor",
                                                       "Tor off (normal web)": new == "web"})
                if new == "web":
                    self.assertEqual(run.program.tor_pids(), [])
                else:
                    app.wait_until(run.program.tor_pids, 20, what="the new instance's Tor")
                time.sleep(1.0)  # the page is in the accessibility tree a moment before it is painted
                run.program.screenshot(f"menus-switched-{mode}-to-{new}")


class TrayTest(unittest.TestCase):
    def test_tray_item_and_menu_show_the_mode(self):
        for mode in MODES:
            with self.subTest(mode=mode), Running(self, mode, f"tray-{mode}") as run:
                props = run.item.properties()
                self.assertEqual(props["Id"], app.IDENTIFIER)
                self.assertEqual(props["Title"], "Quillmere")
                self.assertEqual(props["Status"], "Active")
                icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
                with open(icon, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", icon)
                self.assertGreater(os.path.getsize(icon), 100)
                entries = run.item.entries()
                self.assertEqual([(e["type"], e["label"]) for e in entries], [
                    ("standard", "Open Quillmere"),
                    ("standard", "Connect through Tor"),
                    ("separator", ""),
                    ("standard", "Quit"),
                ])
                self.assertTrue(all(e["enabled"] and e["visible"] for e in entries), entries)
                self.assertEqual([e["toggle-type"] for e in entries], ["", "checkmark", "", ""])
                self.assertEqual(entries[1]["toggle-state"], MODES[mode]["toggle"])

    def test_close_hides_the_window_and_open_brings_it_back(self):
        # openbox must not focus the window for us when it is mapped again.
        with app.WindowManager(focus_new=False):
            for mode in MODES:
                with self.subTest(mode=mode), Running(self, mode, f"close-{mode}") as run:
                    tor_before = run.program.tor_pids()
                    if mode == "tor":
                        self.assertTrue(tor_before, "Tor was not running in Tor mode")

                    app.request_close(run.env, run.wid)
                    app.wait_until(lambda: app.map_state(run.env, run.wid) == "IsUnMapped", 10,
                                   what="the window to be hidden")
                    time.sleep(1.0)
                    self.assertIsNone(run.proc.poll(), "closing the window ended the program")
                    self.assertEqual(app.map_state(run.env, run.wid), "IsUnMapped")
                    self.assertEqual(run.program.tor_pids(), tor_before, "Tor did not keep running")
                    self.assertIn(run.item.key, sni_watcher.registered_items(), "the tray icon went away")

                    run.item.click("Open Quillmere")
                    app.wait_until(lambda: app.map_state(run.env, run.wid) == "IsViewable", 10,
                                   what="the window to come back")
                    app.wait_until(lambda: app.active_window(run.env) == run.wid, 10, what="the window's focus")
                    self.assertEqual(app.all_window_ids(run.env), [run.wid])
                    self.assertEqual(app_gets(), run.loads, "the page was loaded again: the window was rebuilt")
                    self.assertEqual(run.menu_bar().document_title(), MODES[mode]["page"])
                    self.assertEqual(run.program.tor_pids(), tor_before)
                    run.program.screenshot(f"tray-open-{mode}")

    def test_connect_through_tor_relaunches_into_the_other_mode(self):
        for mode in MODES:
            new = OTHER[mode]
            with self.subTest(mode=mode), Running(self, mode, f"traytor-{mode}") as run:
                tor_before = run.program.tor_pids()
                run.item.click("Connect through Tor")
                pid, _wid = run.wait_relaunched(new)
                for old_tor in tor_before:
                    self.assertFalse(app.pid_alive(old_tor), "the old instance's Tor survived the switch")
                item = sni_watcher.wait_item(pid)
                self.assertEqual(item.entry("Connect through Tor")["toggle-state"], MODES[new]["toggle"])

    def test_quit_ends_the_program_and_its_tor(self):
        for mode in MODES:
            with self.subTest(mode=mode), Running(self, mode, f"quit-{mode}") as run:
                self.assertEqual(bool(run.program.tor_pids()), mode == "tor")
                key = run.item.key
                run.item.click("Quit")
                status = run.proc.wait(timeout=30)
                self.assertEqual(status, 0, stderr_so_far(run.proc))
                self.assertEqual(run.program.program_pids(), [])
                self.assertEqual(run.program.tor_pids(), [])
                self.assertEqual(app.all_window_ids(run.env), [])
                app.wait_until(lambda: key not in sni_watcher.registered_items(), 5,
                               what="the tray item to go")
                self.assertEqual(run.program.read_settings(), MODES[mode]["fixture"])


if __name__ == "__main__":
    unittest.main()
