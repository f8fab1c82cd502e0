"""HTTP GET through a SOCKS5 proxy, with the host name left for the proxy to
resolve (ATYP 3, domain), the way a browser asks Tor for an .onion page."""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass, field

SOCKS_REPLIES = {
    1: "general failure",
    2: "connection not allowed",
    3: "network unreachable",
    4: "host unreachable",
    5: "connection refused",
    6: "TTL expired",
    7: "command not supported",
    8: "address type not supported",
}


class SocksError(OSError):
    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code


@dataclass
class HttpResponse:
    status: int
    reason: str
    headers: dict[str, str] = field(default_factory=dict)
    body: bytes = b""

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", errors="replace")


def _recv_exact(sock: socket.socket, n: int) -> bytes:
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise SocksError(-1, "SOCKS proxy closed the connection")
        buf += chunk
    return buf


def socks5_connect(proxy_port: int, host: str, port: int, timeout: float = 30.0,
                   proxy_host: str = "127.0.0.1") -> socket.socket:
    """A TCP stream to host:port through the SOCKS5 proxy; `host` is sent as a
    name, never resolved here."""
    sock = socket.create_connection((proxy_host, proxy_port), timeout=timeout)
    try:
        sock.sendall(b"\x05\x01\x00")  # version 5, one method: no authentication
        ver, method = _recv_exact(sock, 2)
        if ver != 5 or method != 0:
            raise SocksError(-1, f"SOCKS proxy refused no-auth (version {ver}, method {method})")
        name = host.encode("idna") if not host.isascii() else host.encode("ascii")
        if len(name) > 255:
            raise ValueError("host name too long for SOCKS5")
        sock.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port))
        ver, rep, _rsv, atyp = _recv_exact(sock, 4)
        if ver != 5:
            raise SocksError(-1, f"bad SOCKS reply version {ver}")
        if atyp == 1:
            _recv_exact(sock, 4 + 2)
        elif atyp == 4:
            _recv_exact(sock, 16 + 2)
        elif atyp == 3:
            _recv_exact(sock, _recv_exact(sock, 1)[0] + 2)
        if rep != 0:
            raise SocksError(rep, f"SOCKS CONNECT to {host}:{port} failed: "
                                  f"{SOCKS_REPLIES.get(rep, 'code %d' % rep)}")
        return sock
    except BaseException:
        sock.close()
        raise


def http_get(proxy_port: int, host: str, path: str = "/", port: int = 80,
             headers: dict[str, str] | None = None, timeout: float = 30.0) -> HttpResponse:
    """GET http://host:port/path through the SOCKS5 proxy on 127.0.0.1."""
    sock = socks5_connect(proxy_port, host, port, timeout=timeout)
    with sock:
        hdrs = {"Host": host if port == 80 else f"{host}:{port}", "Connection": "close",
                "User-Agent": "tornet-probe"}
        hdrs.update(headers or {})
        request = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items()) + "\r\n"
        sock.sendall(request.encode("ascii"))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise OSError(f"incomplete HTTP response through SOCKS ({len(data)} bytes)")
    lines = head.decode("iso-8859-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise OSError(f"not an HTTP response: {lines[0]!r}")
    resp_headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        resp_headers[k.strip().lower()] = v.strip()
    if "content-length" in resp_headers:
        body = body[: int(resp_headers["content-length"])]
    return HttpResponse(int(parts[1]), parts[2] if len(parts) > 2 else "", resp_headers, body)
