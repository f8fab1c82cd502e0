"""A censor on loopback: one uid is refused the given TCP ports, the way a
network that blocks Tor refuses its relays. It works by ip rules, so use it
only inside a network namespace of our own (tests/e2e/isolated.sh)."""

from __future__ import annotations

import subprocess


class Censor:
    """Refuses one uid the given TCP ports on loopback. The local table is
    looked up after our rules, so they see loopback traffic too."""

    PREF = 10

    def __init__(self, uid, ports):
        self.uid, self.ports, self.on = uid, ports, False

    def _ip(self, *args):
        subprocess.run(["ip", "rule", *args], check=True)

    def install(self):
        self._ip("add", "pref", "100", "lookup", "local")
        self._ip("del", "pref", "0")
        for port in self.ports:
            self._ip("add", "pref", str(self.PREF), "uidrange", f"{self.uid}-{self.uid}", "ipproto", "tcp",
                     "dport", str(port), "prohibit")
        self.on = True

    def lift(self):
        if not self.on:
            return
        for _ in self.ports:
            self._ip("del", "pref", str(self.PREF))
        self._ip("add", "pref", "0", "lookup", "local")
        self._ip("del", "pref", "100")
        self.on = False
