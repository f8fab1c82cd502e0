"""The real program where desktops and machines differ from a well-behaved
one: no display, no notification-area host (or one that comes and goes), an
old instance that is slow to go away after a switch, a teardown racing a
thread that is ending, and a profile folder whose path is not UTF-8.
"""

import contextlib
import os
import shutil
import signal
import sys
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
TRAY_NOT_SHOWN = "Quillmere: the tray icon is not shown after 10 s"



def setUpModule():
    # Normal web mode's page needs no server here: no test looks at it.
    app.require_isolation(None)


_stderr_read = {}  # pid: what stderr_line has read of that process's standard error


def stderr_line(proc, text):
    """The first line of proc's standard error so far that contains text, or
    None. Reads without waiting; what was read is kept for the next call."""
    os.set_blocking(proc.stderr.fileno(), False)
    with contextlib.suppress(BlockingIOError):
        _stderr_read[proc.pid] = _stderr_read.get(proc.pid, "") + (proc.stderr.read() or b"").decode(errors="replace")
    return next((line for line in _stderr_read.get(proc.pid, "").splitlines() if text in line), None)


def finish(proc, timeout=30):
    """Waits for proc to end; returns (status, its standard error so far).
    Reads without waiting for the pipe's end: a relaunched instance holds it too."""
    status = proc.wait(timeout=timeout)
    os.set_blocking(proc.stderr.fileno(), False)
    try:
        err = proc.stderr.read() or b""
    except BlockingIOError:
        err = b""
    proc.stderr.close()
    return status, err.decode(errors="replace")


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


class TrayHostTest(unittest.TestCase):
    def test_close_hides_while_a_host_shows_the_icon_and_ends_the_program_otherwise(self):
        # (case, watcher at start: None, "host", "no host" or "hung host" (one
        # that never answers the item's registration), what changes once the
        # window is up, what the close does)
        cases = [
            ("no watcher", None, None, "end"),
            ("a host that never takes the item", "hung host", None, "end"),
            ("a watcher without a host", "no host", None, "end"),
            ("a host", "host", None, "hide"),
            ("a host that appears later", None, "watcher with host starts", "hide"),
            ("a host that registers later", "no host", "host registers", "hide"),
            ("a host that goes away", "host", "host goes", "end"),
            ("a watcher that goes away", "host", "watcher ends", "end"),
        ]
        for name, at_start, change, close in cases:
            with self.subTest(case=name), app.Program("trayhost") as program:
                watcher = None
                try:
                    if at_start:
                        watcher = sni_watcher.Watcher(host=at_start != "no host",
                                                      takes_items=at_start != "hung host").start()
                    program.store_settings(TOR_FIXTURE)
                    proc = program.start()
                    wid = program.wait_window("\u00b7 Tor on")
                    tor = app.wait_until(program.tor_pids, 30, what="Tor")
                    if at_start == "hung host":
                        # The window stays usable, and the program says why a
                        # close will end it.
                        said = app.wait_until(lambda: stderr_line(proc, TRAY_NOT_SHOWN), 20,
                                              what="the line that the tray icon is not shown")
                        self.assertIn("the notification area has not taken it", said)
                        self.assertEqual(app.map_state(program.env, wid), "IsViewable")
                    elif watcher:
                        sni_watcher.wait_item(proc.pid)  # the tray exists and follows the watcher
                    if change == "watcher with host starts":
                        watcher = sni_watcher.Watcher().start()
                        sni_watcher.wait_item(proc.pid)
                    elif change == "host registers":
                        watcher.set_host(True)
                    elif change == "host goes":
                        watcher.set_host(False)
                    elif change == "watcher ends":
                        watcher.stop()
                        watcher = None
                    time.sleep(1.0 if change else 0.5)  # the watcher's answer reaches the program

                    app.request_close(program.env, wid)
                    if close == "end":
                        status, err = finish(proc, timeout=15)
                        self.assertEqual(status, 0, err)
                        self.assertEqual(program.tor_pids(), [])
                        self.assertEqual(program.program_pids(), [])
                    else:
                        app.wait_until(lambda: app.map_state(program.env, wid) == "IsUnMapped", 10,
                                       what="the window to be hidden")
                        time.sleep(1.0)
                        self.assertIsNone(proc.poll(), "closing the window ended the program")
                        self.assertEqual(program.tor_pids(), tor, "Tor did not keep running")
                finally:
                    if watcher:
                        watcher.stop()
                    for proc in program.procs:
                        if proc.stderr and not proc.stderr.closed and proc.poll() is not None:
                            proc.stderr.close()


class ProfilePathTest(unittest.TestCase):
    def test_a_profile_path_that_is_not_utf8_fails_setup_and_writes_nothing_elsewhere(self):
        for mode, fixture, profile in (("tor", TOR_FIXTURE, "profile-tor"), ("web", WEB_FIXTURE, "profile-web")):
            with self.subTest(mode=mode), app.Program("nonutf8") as program:
                app.use_non_utf8_home(program)
                program.store_settings(fixture)
                program.cwd = tempfile.mkdtemp(prefix="qm-cwd-")
                try:
                    status, err = finish(program.start())
                    self.assertEqual(os.listdir(program.cwd), [], "the program wrote in its working folder")
                finally:
                    shutil.rmtree(program.cwd, ignore_errors=True)
                self.assertEqual(status, 1, err)
                failures = [line for line in err.splitlines() if line.startswith("Failed to setup app: ")]
                self.assertEqual(len(failures), 1, err)
                self.assertIn(profile, failures[0])
                self.assertIn("UTF-8", failures[0])
                self.assertFalse(os.path.exists(os.path.join(program.data_dir, profile)))
                self.assertEqual(program.tor_pids(), [])
                self.assertEqual(program.program_pids(), [])


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0]
    except OSError:
        return None


def program_children(pid):
    """Pids of the children of process pid (whichever of its threads started
    them) that run the program itself, not its web engine's helpers."""
    found = []
    target = os.path.realpath(app.BINARY)
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    out = []
    for child in found:
        try:
            if os.path.realpath(f"/proc/{child}/exe") == target:
                out.append(child)
        except OSError:
            continue
    return out


class StopOnRelaunch(threading.Thread):
    """Stops process pid with SIGSTOP once it has started the program again,
    which is when a mode switch has written the settings and begins its exit,
    and lets it go on after `pause` seconds.

    Watching from outside raced the exit: the old instance could end between
    two looks. So its main thread, where the switch starts the new instance
    and where the exit then runs, is traced (ptrace(2), PTRACE_SYSCALL) from
    the moment `traced` is set: it stops at each of its system calls until
    this thread has looked for the new instance. The first stop after the
    start returns, before any call of the exit, finds it and holds the
    process there. The tracer is this thread (ptrace's tracer is a thread),
    which therefore passes on every signal the main thread gets meanwhile."""

    PTRACE_SYSCALL, PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 24, 17, 0x4206, 0x4207
    PTRACE_O_TRACESYSGOOD = 1
    WALL = 0x40000000

    def __init__(self, pid, pause, look):
        super().__init__(daemon=True)
        self.pid, self.pause, self.look = pid, pause, look
        self.traced = threading.Event()
        self.error = None
        self.child = None
        self.caught = None  # the state the process was in once stopped
        self.stops = 0  # the main thread's stops we looked at
        self.seen_at_end = None  # what look() gave at the end of the pause

    def ptrace(self, request, data=0):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        if libc.ptrace(request, self.pid, None, ctypes.c_void_p(data)) != 0:
            raise OSError(ctypes.get_errno(), f"ptrace({request}) on {self.pid}")

    def run(self):
        try:
            self.ptrace(self.PTRACE_SEIZE, self.PTRACE_O_TRACESYSGOOD)
            self.ptrace(self.PTRACE_INTERRUPT)
        except OSError as error:
            self.error = error
            self.traced.set()
            return
        self.traced.set()
        while True:
            _pid, status = os.waitpid(self.pid, self.WALL)
            if not os.WIFSTOPPED(status):
                return  # ended without our stop: caught stays None
            self.stops += 1
            kids = program_children(self.pid)
            if kids:
                self.child = kids[0]
                os.kill(self.pid, signal.SIGSTOP)
                self.ptrace(self.PTRACE_DETACH)
                app.wait_until(lambda: process_state(self.pid) in ("T", None), 10, interval=0.01,
                               what="the old instance stopped")
                self.caught = process_state(self.pid)
                time.sleep(self.pause)
                self.seen_at_end = self.look()
                os.kill(self.pid, signal.SIGCONT)
                return
            # A system call (SIGTRAP | 0x80), our interrupt (an event stop) or a
            # stop for a signal, which the main thread gets as it would have.
            sig = os.WSTOPSIG(status)
            passed = 0 if sig == signal.SIGTRAP | 0x80 or status >> 16 else sig
            self.ptrace(self.PTRACE_SYSCALL, passed)


class SlowOldInstanceTest(unittest.TestCase):
    def test_a_relaunch_waits_for_an_old_instance_stopped_during_its_exit(self):
        with sni_watcher.Watcher(), app.Program("slowexit") as program:
            program.store_settings(WEB_FIXTURE)
            old = program.start()
            program.wait_window("\u00b7 Normal web")
            item = sni_watcher.wait_item(old.pid)
            stopper = StopOnRelaunch(old.pid, pause=2.0, look=lambda: program.window_ids("Tor on"))
            stopper.start()
            self.assertTrue(stopper.traced.wait(10) and stopper.error is None, stopper.error)
            item.click("Connect through Tor")
            stopper.join(timeout=40)
            self.assertEqual(stopper.caught, "T", f"the old instance was not caught ({stopper.stops} stops)")
            self.assertEqual(stopper.seen_at_end, [], "the new instance came up beside the stopped one")
            status, err = finish(old)
            self.assertEqual(status, 0, err)
            self.assertEqual(program.read_settings(), '{"tor":true}')
            # The relaunched instance waited out the stop and came up itself.
            program.wait_window("\u00b7 Tor on", timeout=30)
            self.assertEqual(program.program_pids(), [stopper.child])
            app.wait_until(program.tor_pids, 30, what="the new instance's Tor")
            print(f"\nslow old instance: caught at the main thread's stop {stopper.stops}", file=sys.stderr)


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
