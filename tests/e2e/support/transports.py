"""A pluggable transport started the way Tor starts a managed proxy, offline.

Tor runs a transport program with the managed-proxy environment, reads
VERSION, a CMETHOD line per transport with the SOCKS port it listens on,
and CMETHODS DONE from its standard output, and closes its standard input
to end it (TOR_PT_EXIT_ON_STDIN_CLOSE). `handshake` does the same and also
greets the SOCKS port, so a program that prints the lines but listens
nowhere fails. Only loopback is touched: no bridge is ever contacted.
"""

import os
import re
import socket
import subprocess
import threading
from dataclasses import dataclass, field

CMETHOD = re.compile(r"CMETHOD (\S+) socks5 127\.0\.0\.1:(\d+)")
# SOCKS5: version 5, one method offered, "no authentication".
SOCKS5_GREETING = b"\x05\x01\x00"


@dataclass
class Handshake:
    lines: list = field(default_factory=list)  # the program's stdout, up to CMETHODS DONE
    stderr: str = ""
    socks_reply: bytes = b""  # the first two bytes the SOCKS port answered the greeting with
    status: int | None = None  # its exit status after stdin closed (None: it did not end)


def handshake(argv, transport, state_dir, env=None, timeout=60):
    environment = dict(env if env is not None else os.environ)
    environment.update(TOR_PT_MANAGED_TRANSPORT_VER="1", TOR_PT_CLIENT_TRANSPORTS=transport,
                       TOR_PT_STATE_LOCATION=state_dir, TOR_PT_EXIT_ON_STDIN_CLOSE="1")
    result = Handshake()
    proc = subprocess.Popen(argv, env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    reader.start()
    done = threading.Event()

    def read_lines():
        for line in proc.stdout:
            result.lines.append(line.rstrip("\r\n"))
            if result.lines[-1] == "CMETHODS DONE" or "ERROR" in result.lines[-1]:
                break
        done.set()

    threading.Thread(target=read_lines, daemon=True).start()
    try:
        done.wait(timeout)
        ports = [int(m.group(2)) for m in map(CMETHOD.fullmatch, result.lines) if m]
        if ports:
            with socket.create_connection(("127.0.0.1", ports[0]), timeout=10) as sock:
                sock.sendall(SOCKS5_GREETING)
                reply = b""
                while len(reply) < 2:
                    chunk = sock.recv(2 - len(reply))
                    if not chunk:
                        break
                    reply += chunk
                result.socks_reply = reply
        proc.stdin.close()
        try:
            result.status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reader.join(5)
        proc.stdout.close()
        proc.stderr.close()
        result.stderr = "".join(errors)
    return result


def assert_speaks_managed_proxy(test, result, transport):
    """The lines Tor waits for, a SOCKS port that answers, and a clean end
    once Tor would have closed the program's stdin."""
    test.assertEqual(len(result.lines), 3, f"{result.lines} {result.stderr}")
    test.assertEqual(result.lines[0], "VERSION 1")
    method = CMETHOD.fullmatch(result.lines[1])
    test.assertIsNotNone(method, result.lines[1])
    test.assertEqual(method.group(1), transport)
    test.assertEqual(result.lines[2], "CMETHODS DONE")
    test.assertEqual(result.socks_reply, b"\x05\x00", "the SOCKS port did not accept a SOCKS5 greeting")
    test.assertEqual(result.status, 0, f"it did not end cleanly once its stdin closed: {result.stderr}")
