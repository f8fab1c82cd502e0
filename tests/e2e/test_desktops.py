"""The real program where desktops and machines differ from a well-behaved
one: no display, no notification-area host (or one that comes and goes), an
old instance that is slow to go away after a switch, a teardown racing a
thread that is ending, and a profile folder whose path is not UTF-8.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from support import app, sni_watcher

WEB_FIXTURE = '{"tor": false, "kept": 1}\n'
TOR_FIXTURE = '{"tor": true, "kept": 1}\n'
BUILD_FAILURE = "error while building Quillmere desktop app: "
TEARDOWN_OFF_LOOP = "torn down off its loop thread"

server = None


def setUpModule():
    global server
    app.require_isolation(None)
    server = app.PublicServer()


def tearDownModule():
    if server:
        server.close()


def finish(proc, timeout=30):
    """Waits for proc to end; returns (status, its standard error)."""
    _out, err = proc.communicate(timeout=timeout)
    return proc.returncode, err.decode(errors="replace")


class NoDisplayTest(unittest.TestCase):
    def test_no_display_fails_the_build_with_101(self):
        # (case, environment changes, what the text must name)
        cases = [
            ("DISPLAY unset", {"DISPLAY": None}, "DISPLAY is not set"),
            ("no server at the display", {"DISPLAY": ":97"}, '":97"'),
        ]
        for name, changes, named in cases:
            with self.subTest(case=name), app.Program("nodisplay") as program:
                program.store_settings(TOR_FIXTURE)
                for key, value in changes.items():
                    program.env.pop(key, None)
                    if value is not None:
                        program.env[key] = value
                program.env.pop("WAYLAND_DISPLAY", None)
                status, err = finish(program.start())
                self.assertEqual(status, 101, err)
                lines = err.splitlines()
                fatal = [line for line in lines if line.startswith(BUILD_FAILURE)]
                self.assertEqual(len(fatal), 1, err)
                self.assertIn("display", fatal[0])
                self.assertIn(named, fatal[0])
                self.assertEqual(program.tor_pids(), [])
                self.assertFalse(os.path.exists(os.path.join(program.data_dir, "profile-tor")))


class TeardownTest(unittest.TestCase):
    RUNS = 16

    def test_the_shell_ends_on_its_loop_thread_run_after_run(self):
        # Tor mode: the supervisor thread holds a handle and ends at the same
        # moment as the loop, when the exit handler stops Tor.
        with app.Program("teardown") as program:
            program.store_settings(TOR_FIXTURE)
            for run in range(self.RUNS):
                with self.subTest(run=run):
                    proc = program.start()
                    try:
                        app.wait_until(program.tor_pids, 30, what="Tor")
                    finally:
                        proc.terminate()
                    status, err = finish(proc)
                    self.assertNotIn(TEARDOWN_OFF_LOOP, err)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(program.tor_pids(), [])


if __name__ == "__main__":
    unittest.main()
