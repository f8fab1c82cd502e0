"""A client Tor started with the program's own command line, and a reader of
its standard output that follows the Bootstrapped lines."""

from __future__ import annotations

import os
import re
import subprocess
import threading
import time
from pathlib import Path

from .procs import TOR, Proc, ProcessGroup

BOOTSTRAP_RE = re.compile(r"\[notice\] Bootstrapped (\d+)% \(([^)]*)\): (.*)$")
DONE_LINE = "Bootstrapped 100% (done): Done"


def program_argv(data_dir: str | os.PathLike, socks_port: int, owner_pid: int, tor: str = TOR) -> list[str]:
    """Exactly the command line the desktop program gives its Tor."""
    data_dir = str(data_dir)
    return [
        tor,
        "--ignore-missing-torrc",
        "-f", os.path.join(data_dir, "torrc"),
        "--defaults-torrc", os.path.join(data_dir, "torrc-defaults"),
        "--SocksPort", f"127.0.0.1:{socks_port}",
        "--DataDirectory", data_dir,
        "--ClientOnly", "1",
        "--AvoidDiskWrites", "1",
        "--Log", "notice stdout",
        "--__OwningControllerProcess", str(owner_pid),
        "--LongLivedPorts", "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300,80",
    ]


class OutputReader:
    """Reads a Tor's standard output in a thread: keeps every line, and the
    bootstrap percentages as they come."""

    def __init__(self, stream, log_path: str | None = None):
        self._stream = stream
        self._log_path = log_path
        self._cond = threading.Condition()
        self.lines: list[str] = []
        self.progress: list[tuple[int, str, float]] = []  # (percent, line, monotonic time)
        self.eof = False
        self._thread = threading.Thread(target=self._run, name="tornet-tor-stdout", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        log = open(self._log_path, "a", encoding="utf-8") if self._log_path else None
        try:
            for raw in iter(self._stream.readline, b""):
                line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
                now = time.monotonic()
                if log:
                    log.write(line + "\n")
                    log.flush()
                with self._cond:
                    self.lines.append(line)
                    m = BOOTSTRAP_RE.search(line)
                    if m:
                        self.progress.append((int(m.group(1)), line, now))
                    self._cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            if log:
                log.close()
            with self._cond:
                self.eof = True
                self._cond.notify_all()

    @property
    def percent(self) -> int:
        with self._cond:
            return self.progress[-1][0] if self.progress else -1

    def wait_percent(self, percent: int, timeout: float) -> bool:
        """True once a Bootstrapped line of at least `percent` has been read."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(p >= percent for p, _, _ in self.progress):
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    return False
                self._cond.wait(left)
            return True

    def tail(self, n: int = 15) -> str:
        with self._cond:
            return "\n".join(self.lines[-n:])


class ClientTor:
    """A throwaway client: writes `torrc` into its data folder first, then
    starts Tor with the program's command line, its output read by OutputReader."""

    def __init__(self, group: ProcessGroup, data_dir: str | os.PathLike, torrc: str, socks_port: int,
                 owner_pid: int | None = None, name: str = "client", tor: str = TOR,
                 extra_args: list[str] | None = None):
        self.group = group
        self.data_dir = Path(data_dir)
        self.torrc = torrc
        self.socks_port = socks_port
        self.owner_pid = os.getpid() if owner_pid is None else owner_pid
        self.name = name
        # extra_args (say, a second --Log for a debug log) go after the program's own.
        self.argv = program_argv(self.data_dir, socks_port, self.owner_pid, tor=tor) + list(extra_args or [])
        self.proc: Proc | None = None
        self.output: OutputReader | None = None
        self.started_at: float | None = None

    def start(self) -> "ClientTor":
        self.data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        (self.data_dir / "torrc").write_text(self.torrc, encoding="ascii")
        self.started_at = time.monotonic()
        self.proc = self.group.start_tor(self.name, self.argv, stdout=subprocess.PIPE)
        self.output = OutputReader(self.proc.popen.stdout, str(self.data_dir / "stdout.log"))
        return self

    def wait_bootstrapped(self, timeout: float) -> float:
        """Seconds from start to "Bootstrapped 100%"; raises TimeoutError."""
        assert self.output is not None and self.started_at is not None
        if not self.output.wait_percent(100, timeout):
            raise TimeoutError(f"{self.name} did not reach 100 % in {timeout:.0f} s "
                               f"(at {self.output.percent} %):\n{self.output.tail()}")
        done = next(t for p, _, t in self.output.progress if p >= 100)
        return done - self.started_at

    def stop(self) -> None:
        if self.proc is not None:
            self.group.stop([self.proc])
