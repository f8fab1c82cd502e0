"""One instance at a time: a second start hands over to the running program
and ends with 0; the running one brings its window forward and otherwise
ignores what the second start was given. Also with many starts at once, and
with no session bus at all (the lock file alone decides).
"""

import contextlib
import os
import subprocess
import time
import unittest

from support import app, sni_watcher

TITLE_PREFIX = "Quillmere 0.2.4 (30.11.2026 00:26 EET) \u00b7 "
# Parses as normal web mode but is not the written form: any write shows.
WEB_FIXTURE = '{"tor": false, "kept": 1}\n'
NO_BUS = "unix:path=/nonexistent/qm-no-bus"
SETTLE = 3.0  # past a relaunch wait of 1.5 s and a start-up

server = None


def setUpModule():
    global server
    app.require_isolation(None)
    server = app.PublicServer()


def tearDownModule():
    if server:
        server.close()


def gets(path="/app"):
    return server.paths().count(path)


def close_stderr(program):
    for proc in program.procs:
        if proc.stderr:
            proc.stderr.close()


def watch_second_start(test, program, args, main_wid):
    """Starts the program again with args and waits for that process to end,
    watching the screen meanwhile. Returns its exit status; fails if any
    window but main_wid showed up while it ran."""
    second = program.start(*args)
    seen = set()
    deadline = time.monotonic() + 30
    while second.poll() is None and time.monotonic() < deadline:
        seen.update(app.all_window_ids(program.env))
        time.sleep(0.05)
    if second.poll() is None:
        test.fail("the second start is still running after 30 s")
    status = second.returncode
    seen.update(app.all_window_ids(program.env))
    test.assertEqual(seen, {main_wid}, "the second start showed a window of its own")
    return status, second


@contextlib.contextmanager
def other_window(env):
    """A window of another program, to take the focus away from ours."""
    proc = subprocess.Popen(["xmessage", "-title", "Another window", "another window"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wid = app.wait_until(lambda: app.all_window_ids(env, "^Another window$"), 10,
                             what="the other window")[0]
        yield wid
    finally:
        proc.kill()
        proc.wait()


def activate(env, wid):
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], env=env, capture_output=True, timeout=10)


class SecondStartTest(unittest.TestCase):
    def test_second_start_brings_the_window_forward(self):
        # Each case leaves the window in one state and the focus elsewhere.
        def minimize(env, wid, other):
            subprocess.run(["xdotool", "windowminimize", "--sync", wid], env=env, check=True, timeout=10)
            app.wait_until(lambda: app.wm_state(env, wid) == "Iconic", 10, what="the window to be minimized")

        def hide(env, wid, other):
            app.request_close(env, wid)
            app.wait_until(lambda: app.map_state(env, wid) == "IsUnMapped", 10, what="the window to be hidden")

        def cover(env, wid, other):
            activate(env, other)

        cases = [("minimized", minimize), ("hidden by its close button", hide), ("with another window focused", cover)]

        # A notification area, so that the close button hides the window.
        with app.WindowManager(), sni_watcher.Watcher(), app.Program("forward") as program:
            program.store_settings(WEB_FIXTURE)
            loads = gets() + 1
            proc = program.start()
            wid = program.wait_window("\u00b7 Normal web")
            app.wait_until(lambda: gets() == loads, 15, what="the public page")
            with other_window(program.env) as other:
                for name, put_away in cases:
                    with self.subTest(state=name):
                        activate(program.env, other)
                        put_away(program.env, wid, other)
                        self.assertNotEqual(app.active_window(program.env), wid)

                        status, _second = watch_second_start(self, program, [], wid)
                        self.assertEqual(status, 0)
                        app.wait_until(lambda: app.map_state(program.env, wid) == "IsViewable", 10,
                                       what="the window to be shown")
                        app.wait_until(lambda: app.active_window(program.env) == wid, 10,
                                       what="the window to have the focus")
                        self.assertEqual(app.wm_state(program.env, wid), "Normal")
                        self.assertIsNone(proc.poll())
                        self.assertEqual(program.program_pids(), [proc.pid])
                        program.screenshot(f"instance-forward-{name.split()[0]}")
            self.assertEqual(gets(), loads, "the page was loaded again")
            close_stderr(program)

    def test_arguments_of_a_second_start_change_nothing(self):
        cases = [
            ["--relaunch"],
            ["--relaunch", "--relaunch"],
            ["http://127.0.0.1:18080/elsewhere"],
            ["--relaunch", "http://127.0.0.1:18080/elsewhere"],
        ]
        with app.Program("args") as program:
            program.store_settings(WEB_FIXTURE)
            loads = gets() + 1
            proc = program.start()
            wid = program.wait_window("\u00b7 Normal web")
            app.wait_until(lambda: gets() == loads, 15, what="the public page")
            for args in cases:
                with self.subTest(args=args):
                    status, _second = watch_second_start(self, program, args, wid)
                    self.assertEqual(status, 0)
                    time.sleep(SETTLE)
                    self.assertIsNone(proc.poll(), "the running instance ended")
                    self.assertEqual(program.program_pids(), [proc.pid])
                    self.assertEqual(program.read_settings(), WEB_FIXTURE, "the settings file was written")
                    self.assertEqual(program.window_title(wid), TITLE_PREFIX + "Normal web")
                    self.assertEqual(program.tor_pids(), [])
                    self.assertEqual(gets(), loads, "the running instance loaded its page again")
                    self.assertEqual(gets("/elsewhere"), 0, "the running instance navigated")
            close_stderr(program)


class GuardTest(unittest.TestCase):
    def test_simultaneous_starts_leave_one_instance(self):
        for bus in ("session bus", "no session bus"):
            with self.subTest(bus=bus), app.Program("many") as program:
                program.store_settings(WEB_FIXTURE)
                if bus == "no session bus":
                    program.env["DBUS_SESSION_BUS_ADDRESS"] = NO_BUS
                    program.env["NO_AT_BRIDGE"] = "1"
                procs = [program.start() for _ in range(20)]
                app.wait_until(lambda: sum(p.poll() is None for p in procs) <= 1, 90,
                               what="all starts but one to end")
                time.sleep(SETTLE)
                running = [p for p in procs if p.poll() is None]
                self.assertEqual(len(running), 1, "not exactly one instance is running")
                self.assertEqual(program.program_pids(), [running[0].pid])
                statuses = [p.returncode for p in procs if p is not running[0]]
                self.assertEqual(statuses, [0] * 19)
                wid = program.wait_window("\u00b7 Normal web")
                self.assertEqual(app.all_window_ids(program.env), [wid])
                close_stderr(program)

    def test_without_a_session_bus_the_lock_file_guards(self):
        # (case, whether it runs as another user than root, for whom file
        # modes hold, and the lock file that is there before the first start:
        # None or its owner and mode)
        cases = [
            ("no lock file yet", False, None),
            ("another user's lock", True, (0, 0o600)),
            ("its own lock, read-only", True, (NOBODY, 0o400)),
        ]
        for name, other_user, lock_file in cases:
            with self.subTest(case=name), app.Program("nobus") as program:
                program.store_settings(WEB_FIXTURE)
                program.env["DBUS_SESSION_BUS_ADDRESS"] = NO_BUS
                program.env["NO_AT_BRIDGE"] = "1"
                if other_user:
                    as_nobody(program)
                if lock_file:
                    lock = os.path.join(program.env["XDG_RUNTIME_DIR"], app.IDENTIFIER + ".lock")
                    with open(lock, "w"):
                        pass
                    os.chown(lock, lock_file[0], lock_file[0])
                    os.chmod(lock, lock_file[1])
                first = program.start()
                wid = program.wait_window("\u00b7 Normal web")
                status, _second = watch_second_start(self, program, [], wid)
                self.assertEqual(status, 0)
                time.sleep(SETTLE)
                self.assertIsNone(first.poll(), "the first instance ended")
                self.assertEqual(program.program_pids(), [first.pid])
                self.assertEqual(app.all_window_ids(program.env), [wid])
                close_stderr(program)


NOBODY = 65534


def as_nobody(program):
    """Starts the program as uid/gid 65534, in a home and runtime folder of its own."""
    check = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                            "test", "-x", app.BINARY])
    if check.returncode != 0:
        raise unittest.SkipTest(f"uid {NOBODY} cannot run {app.BINARY}")
    runtime = os.path.join(program.home, "runtime")
    os.makedirs(runtime, mode=0o700)
    program.env["XDG_RUNTIME_DIR"] = runtime
    for folder, dirs, files in os.walk(program.home):
        for entry in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(entry, NOBODY, NOBODY)
    program.command_prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


if __name__ == "__main__":
    unittest.main()
