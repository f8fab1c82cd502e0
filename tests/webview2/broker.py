#!/usr/bin/env python3
"""The Linux side of the test WebView2Loader.dll: starts and ends the real
Chromium that stands in for the WebView2 Runtime's browser process.

A Windows program under Wine cannot wait for a Unix process it starts
(Wine's CreateProcess of an ELF file gives no process handle), so the DLL
asks this broker over the loopback instead. One JSON object per line:

  {"op": "launch", "profile": DIR, "args": [...]}
      -> {"ok": true, "port": DEVTOOLS_PORT, "pid": PID, "token": T}
      -> {"ok": false, "error": "invalid-state"}  a live browser with other
         arguments holds DIR (as the runtime answers ERROR_INVALID_STATE)
     The connection holds the browser; when the last holding connection
     closes (or sends {"op": "release"}) the browser ends LINGER seconds
     later (or "linger_ms", when the launch gives it), as the runtime's
     browser process outlives its host's Close.
  {"op": "hold", "token": T}
     held open by the browser's Windows stand-in process
     (qm_wv2_browser.exe, whose pid the DLL reports); closed when the
     Chromium has ended.

Every browser started is listed in STATE_DIR/browsers.jsonl (pid, profile,
argv), so a test can find and kill it. Whatever program the Chromium itself
would start for a link (xdg-open, xdg-email) is a stub that only notes it in
STATE_DIR/launched.txt: what the host refuses or allows is in the DLL's
record, and nothing outside the test may start. Run: broker.py STATE_DIR; it writes
its port to STATE_DIR/broker-port.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

CHROMIUM = os.environ.get("QM_CHROMIUM", "/usr/lib/chromium/chromium")
LINGER = float(os.environ.get("QM_WV2_LINGER", "1.5"))

# What the stand-in itself adds: a headless browser with a DevTools port of
# its own choosing, no sandbox (we run as root in a namespace), no first-run
# UI, no back/forward cache (every history step is a navigation the host
# hears of), no background fetches of the stand-in's own.
OWN_ARGS = [
    "--headless=new", "--no-sandbox", "--remote-debugging-port=0", "--no-first-run",
    "--no-default-browser-check", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-features=BackForwardCache", "--password-store=basic",
]


LAUNCHERS = ("xdg-open", "xdg-email")


def launcher_stubs(state_dir):
    """A folder of stand-ins for the desktop's launchers, first on PATH."""
    folder = os.path.join(state_dir, "launchers")
    os.makedirs(folder, exist_ok=True)
    for name in LAUNCHERS:
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >> "{os.path.join(state_dir, "launched.txt")}"\n')
        os.chmod(path, 0o755)
    return folder


def running(proc):
    """Not ended, nor a zombie yet to be reaped (poll() says None while
    another thread waits on the process)."""
    if proc.poll() is not None:
        return False
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


class Browser:
    def __init__(self, profile, args, state_dir, token, linger):
        self.profile = profile
        self.linger = linger
        self.args = args
        self.token = token
        self.holders = 0
        self.holds = []
        self.ended = threading.Event()
        for stale in ("DevToolsActivePort", "SingletonLock", "SingletonSocket", "SingletonCookie"):
            try:
                os.remove(os.path.join(profile, stale))
            except OSError:
                pass
        os.makedirs(profile, exist_ok=True)
        argv = [CHROMIUM, *OWN_ARGS, f"--user-data-dir={profile}", *args, "about:blank"]
        self.log = open(os.path.join(state_dir, f"chromium-{token}.log"), "wb")
        # The Linux side's proxy variables are no setting of the Windows
        # program's: the browser sees only its own arguments.
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env["PATH"] = launcher_stubs(state_dir) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        # A working folder of its own: a download that Chromium writes by
        # its default behaviour (once no host's DevTools session holds it)
        # lands there, where the tests look for it, never in the source tree.
        cwd = os.path.join(state_dir, f"cwd-{token}")
        os.makedirs(cwd, exist_ok=True)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True, env=env, cwd=cwd)
        with open(os.path.join(state_dir, "browsers.jsonl"), "a") as f:
            f.write(json.dumps({"pid": self.proc.pid, "profile": profile, "argv": argv, "token": token}) + "\n")
        self.port = self._read_port()

    def _read_port(self, timeout=30):
        path = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return None
            try:
                with open(path) as f:
                    first = f.readline().strip()
                if first:
                    return int(first)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        return None

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Broker:
    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.lock = threading.Lock()
        self.browsers = {}  # profile -> Browser
        self.next_token = 1

    def launch(self, profile, args, linger=LINGER):
        profile = os.path.realpath(profile)
        with self.lock:
            live = self.browsers.get(profile)
            if live and not running(live.proc):
                # Ended (killed, say) and not yet seen by its watcher: gone.
                live.ended.wait(5)
                live = None
            if live:
                if live.args != args:
                    return None, {"ok": False, "error": "invalid-state"}
                live.holders += 1
                return live, {"ok": True, "port": live.port, "pid": live.proc.pid, "token": live.token}
            token = str(self.next_token)
            self.next_token += 1
            browser = Browser(profile, args, self.state_dir, token, linger)
            if browser.port is None:
                browser.end()
                return None, {"ok": False, "error": "chromium did not start (see its log)"}
            browser.holders = 1
            self.browsers[profile] = browser
        threading.Thread(target=self.watch, args=(browser,), daemon=True).start()
        return browser, {"ok": True, "port": browser.port, "pid": browser.proc.pid, "token": browser.token}

    def watch(self, browser):
        browser.proc.wait()
        browser.ended.set()
        browser.log.close()
        with self.lock:
            if self.browsers.get(browser.profile) is browser:
                del self.browsers[browser.profile]
            holds = list(browser.holds)
        for connection in holds:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def release(self, browser):
        with self.lock:
            browser.holders -= 1
            last = browser.holders <= 0
        if last:
            def later():
                time.sleep(browser.linger)
                with self.lock:
                    if browser.holders > 0:
                        return
                browser.end()
            threading.Thread(target=later, daemon=True).start()

    def serve(self, connection):
        held = []
        stream = connection.makefile("rwb")
        try:
            for line in stream:
                request = json.loads(line)
                if request["op"] == "launch":
                    linger = request["linger_ms"] / 1000 if "linger_ms" in request else LINGER
                    browser, answer = self.launch(request["profile"], request["args"], linger)
                    if browser:
                        held.append(browser)
                    stream.write((json.dumps(answer) + "\n").encode())
                    stream.flush()
                elif request["op"] == "release" and held:
                    self.release(held.pop())
                elif request["op"] == "hold":
                    with self.lock:
                        browser = next((b for b in self.browsers.values() if b.token == request["token"]), None)
                        if browser:
                            browser.holds.append(connection)
                    if not browser:
                        break
                    browser.ended.wait()
                    break
        except (OSError, ValueError, KeyError):
            pass
        finally:
            for browser in held:
                self.release(browser)
            try:
                connection.close()
            except OSError:
                pass

    def end_all(self):
        with self.lock:
            browsers = list(self.browsers.values())
        for browser in browsers:
            browser.end()


def main(state_dir):
    os.makedirs(state_dir, exist_ok=True)
    broker = Broker(state_dir)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def stop(*_):
        broker.end_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    port_file = os.path.join(state_dir, "broker-port")
    with open(port_file + ".new", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".new", port_file)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=broker.serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv[1])
