"""The main window of the real program under Xvfb: its title by mode, its
size and place, the connecting page as painted and as polled through the
real command bridge, the folders each mode uses, and the switch from the
page to the normal web."""

import contextlib
import glob
import os
import socket
import threading
import time
import unittest

from support.app import (IDENTIFIER, PUBLIC_PORT, Program, PublicServer, accessible_text, display_size,
                         environment_of, find_accessible, has_file_open, pid_alive, pixel, press, require_isolation,
                         wait_until, window_geometry)

TITLE = "Quillmere 0.2.4 (30.11.2026 00:26 EET) · "
WIDTH, HEIGHT = 1180, 760
PAGE_BACKGROUND, CARD, BUTTON = "#0b0a12", "#14121f", "#1b1829"


def first_window(program, timeout=30):
    """The program's window, whatever its title says."""
    return wait_until(lambda: (program.window_ids() or [None])[0], timeout, what="the program's window")


def wait_painted(program, name, x, y, colour):
    """Screenshots until the pixel at x, y has colour (the web view paints a
    moment after its content changes); returns the screenshot's path."""
    def shot():
        path = program.screenshot(name)
        return path if pixel(path, x, y) == colour else None
    return wait_until(shot, 15, interval=0.5, what=f"{colour} painted at {x},{y}")


def extents(node):
    """(x, y, width, height) of an accessible object on the screen."""
    import pyatspi
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def status_line(pid):
    """The connecting page's status line, as the accessibility bus shows it."""
    return find_accessible(lambda node, role, name: role == "status bar", 20, pid=pid,
                           what="the page's status line")


def engine_environment(home, name):
    """The value of `name` (None when unset) in the environment of each of the
    web engine's processes started with this home, by process name."""
    values = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        env = environment_of(entry) if comm.startswith("WebKit") else None
        if env and env.get("HOME") == home:
            values[comm] = env.get(name)
    return values


def has_gpu():
    """A render node whose driver draws (not the virtual vgem or vkms)."""
    for node in glob.glob("/sys/class/drm/renderD*"):
        with contextlib.suppress(OSError):
            if os.path.basename(os.readlink(os.path.join(node, "device", "driver"))) not in ("vgem", "vkms"):
                return True
    return False


class ProxyRecorder:
    """A listener that counts every connection made to it: named as the
    environment's proxy, it sees whatever goes through that proxy."""

    def __init__(self):
        self.connections = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_isolation(cls)
        cls.server = PublicServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_title_size_place_and_folders_by_settings(self):
        screen_w, screen_h = None, None
        cases = [
            # name, settings.json content (None: no file), mode word
            ("no settings file", None, "Tor on"),
            ("normal web stored", '{"tor":false}', "Normal web"),
            ("tor stored", '{"tor":true}', "Tor on"),
            ("garbage file", "{tor: yes,", "Tor on"),
            ("tor as a string", '{"tor":"false"}', "Tor on"),
        ]
        for name, stored, mode in cases:
            with self.subTest(name), Program(f"window-{name.replace(' ', '-')}") as program:
                if stored is not None:
                    program.store_settings(stored)
                program.start()
                window = first_window(program)
                self.assertEqual(program.window_title(window), TITLE + mode)

                if screen_w is None:
                    screen_w, screen_h = display_size(program.env)
                x, y, w, h = window_geometry(program.env, window)
                self.assertEqual((w, h), (WIDTH, HEIGHT))
                self.assertLessEqual(abs(x - (screen_w - w) // 2), 1, "not centred across")
                self.assertLessEqual(abs(y - (screen_h - h) // 2), 1, "not centred down")

                # Each mode has its own web profile; the other one is never made.
                ours, other = ("profile-tor", "profile-web") if mode == "Tor on" else ("profile-web", "profile-tor")
                wait_until(lambda: os.path.isdir(os.path.join(program.data_dir, ours)), 15, what=ours)
                self.assertFalse(os.path.exists(os.path.join(program.data_dir, other)))
                if mode == "Tor on":
                    wait_until(program.tor_pids, 15, what="the program's Tor")
                else:
                    time.sleep(0.5)
                    self.assertEqual(program.tor_pids(), [])
                    self.assertFalse(os.path.exists(os.path.join(program.data_dir, "tor-bin")))
                # Reading the settings never writes them.
                if stored is None:
                    self.assertFalse(os.path.exists(program.settings_file))
                else:
                    self.assertEqual(program.read_settings(), stored)

    def test_without_a_gpu_the_engine_brings_up_no_dma_buf_renderer(self):
        # The renderer would start EGL in software, in the program and in each
        # web process, before the first frame; a value the user set is theirs.
        if has_gpu() or os.environ.get("LIBGL_ALWAYS_SOFTWARE", "0") not in ("", "0"):
            self.skipTest("this display has a GPU")
        variable = "WEBKIT_DISABLE_DMABUF_RENDERER"
        for name, given, expected in [("left to the program", None, "1"), ("set by the user", "0", "0")]:
            with self.subTest(name), Program(f"window-renderer-{name.replace(' ', '-')}") as program:
                program.env.pop(variable, None)
                if given is not None:
                    program.env[variable] = given
                program.start()
                first_window(program)
                def with_web_process():
                    found = engine_environment(program.home, variable)
                    return found if "WebKitWebProces" in found else None

                seen = wait_until(with_web_process, 20, what="the web process")
                self.assertEqual(set(seen.values()), {expected}, seen)

    def test_connecting_page_is_painted_and_polls_tor_status(self):
        with Program("window-page") as program:
            proc = program.start()
            window = first_window(program)
            # The confined Tor never gets past its first step; the page shows
            # what tor_status returned through the bridge.
            line = status_line(proc.pid)
            text = wait_until(lambda: accessible_text(line) if accessible_text(line).startswith("0%") else None,
                              20, what="a percentage in the status line")
            self.assertEqual(text, "0% · Starting")
            heading = find_accessible(lambda node, role, name: role == "heading", 5, pid=proc.pid)
            self.assertEqual(heading.name, "Connecting to Tor")

            x, y, w, h = window_geometry(program.env, window)
            shot = wait_painted(program, "window-connecting-page", x + 20, y + h - 20, PAGE_BACKGROUND)
            # The page fills the window below the menu bar; the card sits in its middle.
            for px, py in [(x + 20, y + h - 20), (x + w - 20, y + h // 2), (x + 60, y + 80)]:
                self.assertEqual(pixel(shot, px, py), PAGE_BACKGROUND, f"page background at {px},{py}")
            centre_x, centre_y = x + w // 2, y + h // 2
            for px in (centre_x - 205, centre_x + 205):  # inside the card's side padding
                self.assertEqual(pixel(shot, px, centre_y), CARD, f"card at {px},{centre_y}")
            self.assertEqual(pixel(shot, centre_x - 240, centre_y), PAGE_BACKGROUND, "the card is 440 px wide")

    def test_normal_web_loads_the_public_address_directly(self):
        recorder = ProxyRecorder()
        try:
            with Program("window-web") as program:
                # Were the web view to follow the environment's proxy, it would reach the recorder.
                for key in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
                    program.env[key] = recorder.url
                program.env.pop("no_proxy", None)
                program.env.pop("NO_PROXY", None)
                program.store_settings('{"tor":false}')
                before = len(self.server.requests)
                proc = program.start()
                window = program.wait_window("Normal web")
                wait_until(lambda: "/app" in self.server.paths()[before:], 20, what="GET /app")
                request = next(r for r in self.server.requests[before:] if r["path"] == "/app")
                self.assertEqual(request["headers"].get("Host"), f"127.0.0.1:{PUBLIC_PORT}")
                heading = find_accessible(lambda node, role, name: role == "heading", 15, pid=proc.pid)
                self.assertEqual(heading.name, "Public test page")
                x, y, w, h = window_geometry(program.env, window)
                wait_painted(program, "window-normal-web", x + w // 2, y + h - 20, "#ffffff")
                self.assertEqual(recorder.connections, 0, "something went through a proxy")
        finally:
            recorder.close()

    def test_use_the_normal_web_instead_relaunches_into_normal_web(self):
        with Program("window-switch") as program:
            old = program.start()
            first_window(program)
            old_tors = wait_until(program.tor_pids, 15, what="the program's Tor")
            # With Tor still starting, the page offers the way out after 20 s.
            button = find_accessible(lambda node, role, name: role == "push button"
                                     and name == "Use the normal web instead", 40, pid=old.pid,
                                     what='the button "Use the normal web instead"')
            bx, by, bw, bh = extents(button)
            wait_painted(program, "window-switch-offered", bx + 8, by + bh // 2, BUTTON)
            before = len(self.server.requests)
            press(button)

            self.assertEqual(old.wait(timeout=20), 0)
            self.assertEqual(program.read_settings(), '{"tor":false}')
            self.assertFalse(os.path.exists(os.path.join(program.data_dir, "settings.json")))
            for pid in old_tors:
                self.assertFalse(pid_alive(pid), f"the old instance's Tor {pid} is still running")

            window = program.wait_window("Normal web", timeout=30)
            self.assertEqual(program.window_title(window), TITLE + "Normal web")
            wait_until(lambda: "/app" in self.server.paths()[before:], 20, what="GET /app from the new instance")
            running = program.program_pids()
            self.assertEqual(len(running), 1, running)
            self.assertNotEqual(running[0], old.pid)
            self.assertEqual(program.tor_pids(), [])
            x, y, w, h = window_geometry(program.env, window)
            wait_painted(program, "window-switch-normal-web", x + w // 2, y + h - 20, "#ffffff")

    def test_relaunch_waits_before_starting(self):
        lock = os.path.join(os.environ["XDG_RUNTIME_DIR"], IDENTIFIER + ".lock")

        def start_up(*args):
            """Seconds from the start until the program holds its instance lock, and until its window shows."""
            with Program("window-relaunch") as program:
                program.store_settings('{"tor":false}')
                started = time.monotonic()
                proc = program.start(*args)
                wait_until(lambda: has_file_open(proc.pid, lock), 20, interval=0.01, what="the instance lock")
                locked = time.monotonic() - started
                program.wait_window("Normal web")
                return locked, time.monotonic() - started

        plain_lock, plain_window = start_up()
        relaunch_lock, relaunch_window = start_up("--relaunch")
        print(f"\nplain: lock {plain_lock:.2f}s window {plain_window:.2f}s; "
              f"--relaunch: lock {relaunch_lock:.2f}s window {relaunch_window:.2f}s")
        # Nothing is set up during the wait: not even the single-instance guard.
        self.assertGreaterEqual(relaunch_lock, 1.5)
        self.assertGreaterEqual(relaunch_lock - plain_lock, 0.75)
        self.assertGreaterEqual(relaunch_window, 1.5)


if __name__ == "__main__":
    unittest.main()
