"""Running the real program in an end-to-end test.

Every test runs inside tests/e2e/isolated.sh: its own network namespace with
only loopback, its own Xvfb and session bus. This module starts the program
there with a fresh home of its own, finds its window, takes screenshots, and
stops everything it started by pid.
"""

import contextlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from support import diag

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY = os.environ.get("QM_BINARY", os.path.join(ROOT, "build-test", "bin", "quillmere-desktop"))
ARTIFACTS = os.environ.get("QM_ARTIFACTS") or os.path.join(ROOT, "tests", "e2e", "artifacts")
IDENTIFIER = "chat.quillmere.desktop"
PUBLIC_PORT = 18080  # the test build's public address is http://127.0.0.1:18080/app


def require_isolation(test):
    """Refuses to run outside the loopback-only namespace."""
    if os.environ.get("QM_ISOLATED") != "1":
        raise unittest.SkipTest("run through tests/e2e/isolated.sh")


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def end_process(proc, grace=5):
    """Ends a child we started: SIGTERM, then SIGKILL after `grace` seconds; reaps it."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def environment_of(pid):
    """A process's environment as {name: value}, or None when it cannot be
    read (gone, or another user's)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            items = f.read().split(b"\0")
    except OSError:
        return None
    return dict(os.fsdecode(item).split("=", 1) for item in items if b"=" in item)


def tor_pids(data_dir):
    """Pids of Tor processes running from this home's tor-bin."""
    tor_bin = os.path.join(data_dir, "tor-bin")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe.startswith(tor_bin + "/") and pid_alive(int(entry)):
            found.append(int(entry))
    return found


class PublicServer:
    """A loopback stand-in for the web service's public address. Records requests."""

    def __init__(self, pages=None, port=PUBLIC_PORT):
        self.requests = []
        self.headers = {}  # path -> extra response headers (a download's, say)
        self.pages = {"/app": "<!doctype html><title>Public test page</title><h1>Public test page</h1>"}
        self.pages.update(pages or {})
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append({"path": self.path, "headers": dict(self.headers), "time": time.time()})
                path = self.path.split("?")[0]
                body = server.pages.get(path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                data = body.encode()
                self.send_response(200)
                extra = server.headers.get(path, {})
                if "Content-Type" not in extra:
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                for name, value in extra.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def paths(self):
        return [r["path"] for r in self.requests]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Program:
    """The program with a home of its own. Use as a context manager."""

    def __init__(self, name="run"):
        self.name = name
        self.home = tempfile.mkdtemp(prefix=f"qm-{name}-")
        self.env = dict(os.environ)
        self.env.update(
            HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
        )
        self.config_dir = os.path.join(self.env["XDG_CONFIG_HOME"], IDENTIFIER)
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.procs = []
        self.command_prefix = []  # e.g. setpriv, to start the program as another user
        self.cwd = None  # the working folder it starts in; ours when None
        self.confine_tor("DisableNetwork 1\n")

    # -- files
    @property
    def settings_file(self):
        return os.path.join(self.config_dir, "settings.json")

    def store_settings(self, text):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(self.settings_file, "w") as out:
            out.write(text)

    def read_settings(self):
        with open(self.settings_file) as f:
            return f.read()

    def confine_tor(self, torrc):
        """Every Tor this program starts reads this torrc: it must confine it."""
        assert "DisableNetwork 1" in torrc or "TestingTorNetwork 1" in torrc, "an unconfined torrc"
        tor_data = os.path.join(self.data_dir, "tor-data")
        os.makedirs(tor_data, exist_ok=True)
        with open(os.path.join(tor_data, "torrc"), "w") as out:
            out.write(torrc)

    # -- processes
    def start(self, *args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE):
        # An instance killed before (by an earlier test) may still hold the
        # instance lock in the shared runtime folder or the bus name after its
        # pid has ended; started now, the program would take itself for its
        # second instance. A live holder is a real instance and stays.
        def left_by_ended():
            owner = diag.bus_owner()
            return [pid for pid in diag.lock_holders() + ([owner] if owner else []) if not pid_alive(pid)]
        wait_until(lambda: not left_by_ended(), 30,
                   what="an ended instance to release the instance lock and the bus name")
        proc = subprocess.Popen([*self.command_prefix, BINARY, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=stderr, close_fds=True, cwd=self.cwd)
        self.procs.append(proc)
        return proc

    def window_ids(self, title_part="Quillmere"):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title_part],
                             env=self.env, capture_output=True, text=True)
        return [w for w in out.stdout.split() if w]

    def window_title(self, window_id):
        out = subprocess.run(["xdotool", "getwindowname", window_id], env=self.env,
                             capture_output=True, text=True)
        return out.stdout.strip()

    def wait_window(self, title_suffix, timeout=30):
        def find():
            for wid in self.window_ids():
                if self.window_title(wid).endswith(title_suffix):
                    return wid
            return None
        return wait_until(find, timeout, what=f"a window titled …{title_suffix}")

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, f"{name}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)
        return path

    def tor_pids(self):
        return tor_pids(self.data_dir)

    def program_pids(self):
        """Every running instance of the program with this home (relaunched ones too)."""
        found = []
        target = os.path.realpath(BINARY)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{entry}/exe") != target:
                    continue
            except OSError:
                continue
            env = environment_of(entry)
            if env and env.get("HOME") == self.home and pid_alive(int(entry)):
                found.append(int(entry))
        return found

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # Anything of ours still running (a Tor, a relaunched instance) ends too,
        # and is gone before we return: these are not our children, so nothing
        # waits for them, and one still dying holds the instance lock in the
        # shared runtime folder and the bus name, which would make the next
        # test's program a second instance of it.
        leftover = self.program_pids() + self.tor_pids()
        for pid in leftover:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not any(pid_alive(pid) for pid in leftover), 30,
                   what=f"the killed processes {leftover} to end")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def use_non_utf8_home(program):
    """Moves every per-user folder of program under a home named b"caf\xe9"
    (the web engine cannot take such a profile folder), Tor confined there."""
    home = os.path.join(program.home, os.fsdecode(b"caf\xe9"))
    program.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
    program.config_dir = os.path.join(program.env["XDG_CONFIG_HOME"], IDENTIFIER)
    program.data_dir = os.path.join(program.env["XDG_DATA_HOME"], IDENTIFIER)
    program.confine_tor("DisableNetwork 1\n")


# -- the window and the screen

def window_geometry(env, window_id):
    """(x, y, width, height) of a window, in screen pixels."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window_id], env=env,
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def display_size(env):
    out = subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]), int(out[1])


def pixel(png, x, y):
    """The colour of one pixel of a screenshot, as "#rrggbb"."""
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    for word in out.split():
        if word.startswith("#") and len(word) >= 7:
            return word[:7].lower()
    raise AssertionError(f"no colour at {x},{y} in {png}: {out!r}")


def pids_running_from(folder):
    """Pids of processes whose program, or script, lies inside folder (a
    stand-in Tor written as a script shows up as its interpreter)."""
    folder = os.path.realpath(folder) + "/"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            paths = [os.readlink(f"/proc/{entry}/exe")]
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                paths += [arg.decode(errors="replace") for arg in cmdline.read().split(b"\0")[:2] if arg]
        except OSError:
            continue
        if any(p.startswith(folder) for p in paths) and pid_alive(int(entry)):
            found.append(int(entry))
    return found


def has_file_open(pid, path):
    """Whether process pid holds a descriptor on path (read from /proc, so
    the process is not disturbed)."""
    target = os.path.realpath(path)
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return True
    except OSError:
        pass
    return False


# -- accessibility: the window and its web content on the AT-SPI bus

def accessibles(pid=None):
    """Every accessible object of the running applications (of process pid
    only, when given), depth first, as (object, role name, name). Objects
    that go away while we walk are skipped."""
    import pyatspi  # only the tests that read the screen need it

    desktop = pyatspi.Registry.getDesktop(0)
    found = []

    def walk(node, depth):
        try:
            role, name, count = node.getRoleName(), node.name or "", node.childCount
        except Exception:
            return
        found.append((node, role, name))
        if depth < 40:
            for i in range(count):
                with contextlib.suppress(Exception):
                    walk(node.getChildAtIndex(i), depth + 1)

    for i in range(desktop.childCount):
        try:
            application = desktop.getChildAtIndex(i)
            if pid is not None and application.get_process_id() != pid:
                continue
        except Exception:
            continue
        walk(application, 0)
    return found


def accessible_text(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return ""


def find_accessible(predicate, timeout, pid=None, what="an accessible object"):
    """Waits for an accessible object for which predicate(object, role, name)
    holds. When it never comes, the threads' stacks of process pid are kept
    in the artifacts, and the roles that were there are named."""
    seen = []

    def look():
        seen[:] = accessibles(pid)
        for node, role, name in seen:
            with contextlib.suppress(Exception):
                if predicate(node, role, name):
                    return node
        return None
    try:
        return wait_until(look, timeout, interval=0.25, what=what)
    except AssertionError as error:
        record = diag.record(pid, "no-accessible", ARTIFACTS) if pid and pid_alive(pid) else None
        roles = sorted({role for _node, role, _name in seen})
        raise AssertionError(f"{error}; roles there: {roles}; stacks in {record}") from None


def press(node):
    """Runs an object's first action (a button's press), as assistive software does."""
    action = node.queryAction()
    if action.nActions < 1:
        raise AssertionError(f"{node.name!r} has no action")
    action.doAction(0)


# -- window state, closing, and a window manager for the tests that need one

def all_window_ids(env, title_pattern="^Quillmere [0-9]"):
    """Windows whose title matches title_pattern (xdotool's case-blind
    regular expression), hidden ones included. The default matches the
    main window's title and not GTK's leader window ("quillmere-desktop")."""
    out = subprocess.run(["xdotool", "search", "--name", title_pattern], env=env, capture_output=True, text=True)
    return [w for w in out.stdout.split() if w]


def map_state(env, window_id):
    """xwininfo's map state of a window: "IsViewable", "IsUnMapped" or "IsUnviewable"."""
    out = subprocess.run(["xwininfo", "-id", str(window_id)], env=env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def wm_state(env, window_id):
    """ICCCM WM_STATE of a window as the window manager set it: "Normal", "Iconic", "Withdrawn" or None."""
    out = subprocess.run(["xprop", "-id", str(window_id), "WM_STATE"], env=env, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return None


def active_window(env):
    """The window the window manager calls active (as a decimal id string), or None."""
    out = subprocess.run(["xdotool", "getactivewindow"], env=env, capture_output=True, text=True)
    return out.stdout.strip() or None


def request_close(env, window_id):
    """Asks a window to close the way a window manager's close button does:
    a WM_DELETE_WINDOW client message.

    Goes through libX11 (and so xcb), which reaches the display by its
    abstract socket first: the path under /tmp/.X11-unix is shared with
    other isolated runs that may have picked the same display number, so a
    client that only knows the path can end up on somebody else's server."""
    import ctypes

    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    # Xlib's own error handler ends the process; note the error instead.
    errors = []
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    handler = handler_type(lambda _display, _error: errors.append(1) or 0)
    xlib.XSetErrorHandler.restype = ctypes.c_void_p
    xlib.XSetErrorHandler.argtypes = [handler_type]

    conn = xlib.XOpenDisplay(env["DISPLAY"].encode())
    if not conn:
        raise AssertionError(f"cannot open display {env['DISPLAY']}")
    previous = xlib.XSetErrorHandler(handler)
    try:
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id)
        event.xclient.message_type = xlib.XInternAtom(conn, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = xlib.XInternAtom(conn, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        if not xlib.XSendEvent(conn, int(window_id), 0, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        xlib.XSync(conn, 0)
        if errors:
            raise AssertionError(f"the close request for window {window_id} was refused by the X server")
    finally:
        xlib.XCloseDisplay(conn)
        xlib.XSetErrorHandler(ctypes.cast(previous, handler_type) if previous else handler_type(0))


class WindowManager:
    """openbox on the test display, for minimizing, focus and the close button.
    Use as a context manager; stops only the process it started.

    focus_new=False makes openbox leave the focus alone when a window is
    mapped, so a window has the focus afterwards only if it asked for it."""

    def __init__(self, env=None, focus_new=True):
        self.env = dict(env or os.environ)
        self.proc = None
        self.focus_new = focus_new
        self.config = None

    def running(self):
        # The root's check property outlives an earlier window manager: the
        # window it names must exist too.
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True,
                             text=True).stdout
        if "window id" not in out:
            return False
        check = out.split("#", 1)[1].strip().split()[0]
        return subprocess.run(["xwininfo", "-id", check], env=self.env, capture_output=True).returncode == 0

    def __enter__(self):
        command = ["openbox", "--sm-disable"]
        if not self.focus_new:
            with open("/etc/xdg/openbox/rc.xml") as f:
                config = f.read()
            assert "<focusNew>yes</focusNew>" in config
            fd, self.config = tempfile.mkstemp(prefix="qm-openbox-", suffix=".xml")
            with os.fdopen(fd, "w") as out:
                out.write(config.replace("<focusNew>yes</focusNew>", "<focusNew>no</focusNew>"))
            command += ["--config-file", self.config]
        self.proc = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.proc.poll() is not None or self.running(), 15, what="openbox")
        if self.proc.poll() is not None:
            raise AssertionError(f"openbox ended at start with status {self.proc.returncode}")
        return self

    def __exit__(self, *exc):
        end_process(self.proc)
        if self.config:
            os.unlink(self.config)
