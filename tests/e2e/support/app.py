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

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BINARY = os.environ.get("QM_BINARY", os.path.join(ROOT, "build-test", "bin", "quillmere-desktop"))
ARTIFACTS = os.path.join(ROOT, "tests", "e2e", "artifacts")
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


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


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
                self.send_header("Content-Type", "text/html; charset=utf-8")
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
    def start(self, *args, stdout=subprocess.DEVNULL):
        proc = subprocess.Popen([BINARY, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, close_fds=True)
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
        marker = f"HOME={self.home}".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{entry}/exe") != target:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as env:
                    if marker in env.read().split(b"\0") and pid_alive(int(entry)):
                        found.append(int(entry))
            except OSError:
                continue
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
        # Anything of ours still running (a Tor, a relaunched instance) ends too.
        for pid in self.program_pids() + self.tor_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)
