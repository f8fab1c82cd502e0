"""A small DevTools protocol client for the engine tests: attaches from
outside to the page of the stand-in's Chromium (its port is in
`devtools-port` in the user data folder) to read what the user would see.
"""

import base64
import json
import os
import socket
import struct
import urllib.request


class Page:
    def __init__(self, port, target_id):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /devtools/page/{target_id} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("DevTools closed the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.decode(errors="replace"))
        self.next_id = 1

    def _recv_exact(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("DevTools link closed")
            data += chunk
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _message(self):
        data = b""
        while True:
            first, second = self._recv_exact(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._recv_exact(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._recv_exact(8))[0]
            payload = self._recv_exact(size)
            if first & 0x0F == 0x8:
                raise ConnectionError("DevTools link closed")
            data += payload
            if first & 0x80:
                return json.loads(data)

    def call(self, method, **params):
        ident = self.next_id
        self.next_id += 1
        self._send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = self._message()
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]

    def send(self, method, **params):
        """A call whose answer is not waited for (Page.crash has none)."""
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        self.next_id += 1

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        self.sock.close()


def targets(port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
        return json.load(answer)


def attach(port, url_prefix):
    """The page whose address starts with url_prefix, or None."""
    for target in targets(port):
        if target.get("type") == "page" and target.get("url", "").startswith(url_prefix):
            return Page(port, target["id"])
    return None
