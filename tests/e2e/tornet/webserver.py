"""The stand-in for the chat web service: a loopback HTTP server that the
onion service points at, serving `/app` and recording every request.

`WebService.pages` maps a path (without query) to what is served there,
ahead of the built-in `/app`: a body (str or bytes, served as HTML), or a
tuple (status, headers dict, body). Fill it before or after start, e.g.
`net.web.pages["/app"] = "<!doctype html>..."`."""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

APP_PATH = "/app"
PAGE_HEADING = "Quillmere test service"
PAGE_HTML = (
    "<!DOCTYPE html>\n"
    '<html lang="en"><head><meta charset="utf-8"><title>Quillmere test service</title></head>\n'
    "<body><h1>Quillmere test service</h1>\n"
    '<p id="tornet-marker">Served through the private Tor network.</p></body></html>\n'
)


@dataclass(frozen=True)
class Request:
    method: str
    path: str
    headers: tuple[tuple[str, str], ...]
    time: float  # time.time() when the request line was read
    client: tuple[str, int]

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None


class _Handler(BaseHTTPRequestHandler):
    server_version = "QuillmereTestService/1"
    protocol_version = "HTTP/1.1"

    def _record(self) -> None:
        self.server.record(  # type: ignore[attr-defined]
            Request(self.command, self.path, tuple(self.headers.items()), time.time(), self.client_address[:2])
        )

    def _reply(self, head_only: bool) -> None:
        self._record()
        path = self.path.split("?", 1)[0]
        page = self.server.pages.get(path)  # type: ignore[attr-defined]
        extra: dict[str, str] = {}
        if page is not None:
            status, extra, body = page if isinstance(page, tuple) else (200, {}, page)
            body = body.encode("utf-8") if isinstance(body, str) else body
        elif path == APP_PATH:
            body, status = PAGE_HTML.encode("utf-8"), 200
        else:
            body, status = b"not found\n", 404
        self.send_response(status)
        if not any(k.lower() == "content-type" for k in extra):
            self.send_header("Content-Type", "text/html; charset=utf-8" if status == 200 else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        if not any(k.lower() == "cache-control" for k in extra):
            self.send_header("Cache-Control", "no-store")
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def do_GET(self):  # noqa: N802
        self._reply(False)

    def do_HEAD(self):  # noqa: N802
        self._reply(True)

    def log_message(self, format, *args):  # keep test output clean
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int, pages: dict):
        super().__init__(("127.0.0.1", port), _Handler)
        self.pages = pages
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._cond = threading.Condition(self._lock)

    def record(self, req: Request) -> None:
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()


class WebService:
    """`start()` serves on 127.0.0.1:`port` (0 = any free port) in a thread."""

    def __init__(self, port: int = 0, pages: dict | None = None):
        self._want_port = port
        self.pages: dict = dict(pages or {})  # path -> body or (status, headers, body); see above
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    def start(self) -> "WebService":
        self._server = _Server(self._want_port, self.pages)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.2},
                                        name="tornet-web", daemon=True)
        self._thread.start()
        return self

    @property
    def port(self) -> int:
        assert self._server is not None, "not started"
        return self._server.server_address[1]

    @property
    def requests(self) -> list[Request]:
        """Every request seen so far, oldest first."""
        if self._server is None:
            return []
        with self._server._lock:
            return list(self._server._requests)

    def wait_for(self, predicate, timeout: float) -> Request | None:
        """The first recorded request that satisfies `predicate`, waiting up to `timeout`."""
        if self._server is None:
            return None
        deadline = time.monotonic() + timeout
        with self._server._cond:
            while True:
                for r in self._server._requests:
                    if predicate(r):
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._server._cond.wait(left)

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
        self._thread = None
