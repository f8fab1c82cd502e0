"""Processes of the harness: started through here, stopped by pid, never by name.

Every process the harness starts is recorded in a `ProcessGroup`; `stop()`
sends SIGTERM to each live one, waits a grace period, sends SIGKILL to what
is left and reaps everything, so no pid outlives the group. Groups still
alive when the interpreter exits (atexit) or when it gets SIGTERM, SIGINT or
SIGHUP are stopped too.
"""

from __future__ import annotations

import atexit
import os
import signal
import subprocess
import threading
import time
import weakref
from typing import IO, Sequence

from .confine import check_confined

TOR = "/usr/bin/tor"
GRACE_SECONDS = 3.0


class Proc:
    """One started process and what is known about it."""

    def __init__(self, name: str, popen: subprocess.Popen, argv: Sequence[str], log_path: str | None):
        self.name = name
        self.popen = popen
        self.pid = popen.pid
        self.argv = list(argv)
        self.log_path = log_path
        self.started = time.monotonic()

    def alive(self) -> bool:
        return self.popen.poll() is None

    def signal(self, sig: int) -> None:
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def __repr__(self) -> str:
        state = "running" if self.alive() else f"exited {self.popen.returncode}"
        return f"<Proc {self.name} pid={self.pid} {state}>"


def terminate(procs: Sequence[Proc], grace: float = GRACE_SECONDS) -> None:
    """SIGTERM, a grace period, SIGKILL, then reap: each process by its pid."""
    for p in procs:
        p.signal(signal.SIGTERM)
    deadline = time.monotonic() + grace
    for p in procs:
        left = deadline - time.monotonic()
        try:
            p.popen.wait(timeout=max(left, 0.01))
        except subprocess.TimeoutExpired:
            pass
    for p in procs:
        if p.popen.poll() is None:
            p.signal(signal.SIGKILL)
    for p in procs:
        try:
            p.popen.wait(timeout=10)
        except subprocess.TimeoutExpired:  # pragma: no cover - SIGKILL cannot be ignored
            pass
    # Close the parent's ends of any pipes.
    for p in procs:
        for stream in (p.popen.stdin, p.popen.stdout, p.popen.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass


_groups: "weakref.WeakSet[ProcessGroup]" = weakref.WeakSet()
_handlers_installed = False
_previous_handlers: dict[int, object] = {}


def stop_all_groups() -> None:
    for group in list(_groups):
        try:
            group.stop()
        except Exception:  # pragma: no cover - best effort at exit
            pass


def _on_signal(signum, frame):  # pragma: no cover - exercised by hand
    stop_all_groups()
    previous = _previous_handlers.get(signum, signal.SIG_DFL)
    if callable(previous):
        previous(signum, frame)
        return
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers() -> None:
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(stop_all_groups)
    if threading.current_thread() is not threading.main_thread():
        return  # signal handlers can only be set from the main thread
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        previous = signal.getsignal(sig)
        if previous is _on_signal or previous == signal.SIG_IGN:
            continue  # a signal the caller ignores (say, SIGINT in a background job) stays ignored
        _previous_handlers[sig] = previous
        signal.signal(sig, _on_signal)


class ProcessGroup:
    """The processes of one network (or one caller)."""

    def __init__(self) -> None:
        # Re-entrant: the signal handler may stop the group while the main
        # thread is inside one of its methods.
        self._lock = threading.RLock()
        self.procs: list[Proc] = []
        _install_handlers()
        _groups.add(self)

    def start(
        self,
        name: str,
        argv: Sequence[str],
        *,
        log_path: str | None = None,
        stdout: int | IO | None = None,
        cwd: str | None = None,
    ) -> Proc:
        """Start any program. Tor must go through `start_tor`."""
        if os.path.basename(argv[0]) == "tor":
            raise ValueError("Tor is started through start_tor, which checks its configuration")
        return self._spawn(name, argv, log_path=log_path, stdout=stdout, cwd=cwd)

    def start_tor(
        self,
        name: str,
        argv: Sequence[str],
        *,
        log_path: str | None = None,
        stdout: int | IO | None = None,
        cwd: str | None = None,
        user: int | None = None,
    ) -> Proc:
        """Start a Tor, after `check_confined` has accepted its command line
        and the files it names. `argv[0]` is the tor program; `user`: run it
        as that uid (and gid), with no supplementary groups."""
        check_confined(list(argv), cwd=cwd)
        return self._spawn(name, argv, log_path=log_path, stdout=stdout, cwd=cwd, user=user)

    def _spawn(self, name, argv, *, log_path, stdout, cwd, user=None) -> Proc:
        out_file = None
        if stdout is None:
            if log_path is not None:
                out_file = open(log_path, "ab")
                stdout = out_file
            else:
                stdout = subprocess.DEVNULL
        try:
            popen = subprocess.Popen(
                list(argv),
                stdin=subprocess.DEVNULL,
                stdout=stdout,
                stderr=subprocess.STDOUT if out_file is not None else subprocess.DEVNULL,
                cwd=cwd,
                close_fds=True,
                # Own process group: a Ctrl-C at the terminal reaches us, and we stop them.
                start_new_session=True,
                **({} if user is None else {"user": user, "group": user, "extra_groups": []}),
            )
        finally:
            if out_file is not None:
                out_file.close()
        proc = Proc(name, popen, argv, log_path)
        with self._lock:
            self.procs.append(proc)
        return proc

    def run(self, name: str, argv: Sequence[str], *, input: bytes | None = None, timeout: float = 60, cwd=None,
            tor: bool = False) -> subprocess.CompletedProcess:
        """Run a short-lived program to completion (recorded like the others)."""
        if tor:
            check_confined(list(argv), cwd=cwd)
        elif os.path.basename(argv[0]) == "tor":
            raise ValueError("Tor runs only with tor=True, which checks its configuration")
        popen = subprocess.Popen(
            list(argv),
            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=cwd,
            close_fds=True,
            start_new_session=True,
        )
        proc = Proc(name, popen, argv, None)
        with self._lock:
            self.procs.append(proc)
        try:
            out, err = popen.communicate(input=input, timeout=timeout)
        except subprocess.TimeoutExpired:
            terminate([proc], grace=1)
            raise
        if popen.returncode != 0:
            raise RuntimeError(
                f"{name} failed with status {popen.returncode}: {err.decode(errors='replace').strip()}"
            )
        return subprocess.CompletedProcess(list(argv), popen.returncode, out, err)

    def pids(self) -> list[int]:
        with self._lock:
            return [p.pid for p in self.procs]

    def alive(self) -> list[Proc]:
        with self._lock:
            return [p for p in self.procs if p.alive()]

    def stop(self, procs: Sequence[Proc] | None = None, grace: float = GRACE_SECONDS) -> None:
        with self._lock:
            targets = list(self.procs if procs is None else procs)
        terminate([p for p in targets if p.popen.returncode is None], grace=grace)


def pid_running(pid: int) -> bool:
    """True if a process with this pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False
    state = stat[stat.rfind(b")") + 2 : stat.rfind(b")") + 3]
    return state not in (b"Z", b"X")
